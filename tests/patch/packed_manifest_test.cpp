// The manifest fetched in its smallest form: the patch against the installed manifest, else the
// manifest packed alone, else the document; every form missing or unusable passes to the next,
// and the update ends the same whichever served.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/manifest.h"
#include "release/packed_text.h"
#include "support/cases.h"
#include "support/log_lines.h"
#include "support/files.h"
#include "update_fixture.h"

namespace et {
namespace {

using namespace fake;
using support::PrintTo;

const std::string K0 = Content(21, 30000), K1 = Content(22, 30000), K1e = K0 + "an edit" + K1;

class PackedManifest : public Pipeline {
 public:
  using Pipeline::store_;
  using Pipeline::u_;

  void SetUp() override {
    Pipeline::SetUp();
    logs_.Attach(u_);
    std::vector<File> one{store_.AddFile("k.pak", {K0, K1})};
    old_ = EncodeManifest(Manifest{"1.0", one});
    Install(store_.Publish(one));
    std::vector<File> two{store_.AddFile("k.pak", {K1e})};
    new_ = EncodeManifest(Manifest{"2.0", two});
    v2_ = store_.Publish(two, "2.0");
    Put(PatchKey(), new_, old_);
    Put(PackedKey(), new_, "");
  }

  std::string PatchKey() { return ManifestPatchKey(v2_.Manifest.SHA256, Sum(old_)); }
  std::string PackedKey() { return PackedManifestKey(v2_.Manifest.SHA256); }
  void Put(const std::string& key, const std::string& text, const std::string& prefix) {
    auto packed = PackText(B(text), B(prefix), 3).value();
    store_.Put(key, std::string(packed.begin(), packed.end()));
  }
  std::vector<std::string> Logs() { return logs_.Lines(); }

  std::string old_, new_;
  Channel v2_;
  support::LogLines logs_;
};

enum class Form { Patch, Packed, Document };

struct Case {
  const char* Name;
  std::function<void(PackedManifest&)> BreakIt;
  Form Served;
  bool Noted = false;  // a packed form was there but unusable, which the log says
};

class PackedManifestCases : public PackedManifest, public testing::WithParamInterface<Case> {};

TEST_P(PackedManifestCases, UpdateEndsRightWhicheverFormServed) {
  const Case& k = GetParam();
  k.BreakIt(*this);
  Install(v2_);
  EXPECT_EQ(Game("k.pak"), K1e);
  EXPECT_TRUE(u_.UpToDate(v2_));
  EXPECT_EQ(ReadText(localPath(u_, ".patch/manifest.json")), new_);
  const std::string plain = ManifestKey(v2_.Manifest.SHA256);
  // Each form is asked once at most, and none after the one that served.
  EXPECT_EQ(store_.Count(PatchKey()), 1);
  EXPECT_EQ(store_.Count(PackedKey()), k.Served == Form::Patch ? 0 : 1);
  EXPECT_EQ(store_.Count(plain), k.Served == Form::Document ? 1 : 0);
  bool noted = false;
  for (const std::string& l : Logs()) noted |= l.starts_with("manifeste compact non utilisé : ");
  EXPECT_EQ(noted, k.Noted);
}

const Case kCases[] = {
    {"Patch", [](PackedManifest&) {}, Form::Patch},
    {"NoPatch", [](PackedManifest& t) { t.store_.Drop(t.PatchKey()); }, Form::Packed},
    {"StoreWithoutPackedForms",
     [](PackedManifest& t) {
       t.store_.Drop(t.PatchKey());
       t.store_.Drop(t.PackedKey());
     },
     Form::Document},
    {"PatchDamaged", [](PackedManifest& t) { t.store_.Put(t.PatchKey(), "(\xb5/\xfd not a frame"); }, Form::Packed, true},
    {"PatchAgainstAnotherText",
     [](PackedManifest& t) { t.Put(t.PatchKey(), t.new_, t.old_ + "more"); }, Form::Packed, true},
    {"InstalledManifestChanged",
     [](PackedManifest& t) {
       WriteText(localPath(t.u_, ".patch/manifest.json"), std::string(t.old_.size(), ' '));
     },
     Form::Packed, true},
    {"BothPackedFormsOfAnotherManifest",
     [](PackedManifest& t) {
       // Sound frames of the right length, whose text the signed hash refuses.
       std::string other = t.new_;
       other[other.size() / 2] ^= 1;
       t.Put(t.PatchKey(), other, t.old_);
       t.Put(t.PackedKey(), other, "");
     },
     Form::Document, true},
    {"PackedLongerThanTheManifest",
     [](PackedManifest& t) {
       t.store_.Drop(t.PatchKey());
       t.Put(t.PackedKey(), t.new_ + " ", "");
     },
     Form::Document, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PackedManifestCases, testing::ValuesIn(kCases), support::CaseName());

// A fresh install has no installed manifest: the packed form alone is asked for.
TEST_F(PackedManifest, FreshInstallUsesThePackedForm) {
  u_.Dir = (std::filesystem::path(u_.Dir) / "elsewhere").string();
  Install(v2_);
  EXPECT_EQ(Game("k.pak"), K1e);
  EXPECT_EQ(store_.Count(PatchKey()), 0);
  EXPECT_EQ(store_.Count(PackedKey()), 1);
  EXPECT_EQ(store_.Count(ManifestKey(v2_.Manifest.SHA256)), 0);
}

}  // namespace
}  // namespace et
