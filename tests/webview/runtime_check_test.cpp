// The runtime check's steps over a fake system: which box says what, what runs, what is left.
#include "host/win32/runtime_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cases.h"

namespace et::host::win32 {
namespace {

using support::PrintTo;

TEST(RuntimeVersion, ComparesDottedParts) {
  struct {
    const char* A;
    const char* B;
    int Want;
  } cases[] = {
      {"94.0.992.31", "94.0.992.31", 0}, {"94.0.992.30", "94.0.992.31", -1}, {"94.0.992.100", "94.0.992.31", 1},
      {"120.0.2210.91", "94.0.992.31", 1}, {"93.9.9999.99", "94.0.992.31", -1}, {"94.0.992", "94.0.992.31", -1},
      {"94.0.992.31.1", "94.0.992.31", 1}, {"94", "94.0.0.0", 0}, {"", "94.0.992.31", -1},
      {"x.1", "94.0.992.31", -1},  // unreadable: older than any release
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " vs " + c.B);
    int got = CompareVersions(c.A, c.B);
    // Only the sign is checked: a result of 5 becomes 1 - 0 = 1 and a result of -7 becomes 0 - 1 =
    // -1.
    EXPECT_EQ((got > 0) - (got < 0), c.Want);
    // Swapping the arguments has to flip the sign, which catches a comparison that handles a
    // missing part on one side only.
    EXPECT_EQ(-((CompareVersions(c.B, c.A) > 0) - (CompareVersions(c.B, c.A) < 0)), c.Want);
  }
}

// Answers from its fields and writes the calls that show or do something to Steps.
// InstalledVersion and InstallerPath leave no entry, so the expected lists say nothing about when
// or how often they are called.
struct FakeSystem final : RuntimeSystem {
  std::optional<std::string> Installed;
  bool Ok = true;
  Status Downloaded, Signature;  // what Download and CheckSignature answer
  Result<int> Exit = 0;

  std::vector<std::string> Steps;  // every call, in order
  std::string Asked;

  std::optional<std::string> InstalledVersion() override { return Installed; }
  bool AskOkCancel(std::string_view title, std::string_view text) override {
    Steps.push_back("ask " + std::string(title));
    Asked = text;
    return Ok;
  }
  void ShowError(std::string_view title, std::string_view text) override {
    Steps.push_back("error " + std::string(title) + ": " + std::string(text));
  }
  std::string InstallerPath() override { return "T/MicrosoftEdgeWebview2Setup.exe"; }
  // The comma operator records the step first and then returns the prepared answer; the path
  // argument is ignored.
  Status Download(const std::string&) override { return Steps.push_back("download"), Downloaded; }
  Status CheckSignature(const std::string&) override { return Steps.push_back("check"), Signature; }
  Result<int> RunAndWait(const std::string&) override { return Steps.push_back("run"), Exit; }
  void Remove(const std::string&) override { Steps.push_back("remove"); }
};

TEST(RuntimeCheck, RecentEnoughRuntimeAsksNothing) {
  for (const char* v : {"94.0.992.31", "131.0.2903.70"}) {
    FakeSystem sys;
    sys.Installed = v;
    EXPECT_TRUE(EnsureRuntime(sys));
    EXPECT_TRUE(sys.Steps.empty());
  }
}

struct Case {
  const char* Name;
  std::optional<std::string> Installed;
  bool Ok;
  Status Download, Signature;
  Result<int> Exit;
  const char* Text;  // the box's text
  std::vector<std::string> Steps;
  const char* Error;  // the start's error; empty when it goes on
};

class RuntimeCheckCases : public testing::TestWithParam<Case> {};

TEST_P(RuntimeCheckCases, Flow) {
  const Case& c = GetParam();
  FakeSystem sys;
  sys.Installed = c.Installed;
  sys.Ok = c.Ok;
  sys.Downloaded = c.Download;
  sys.Signature = c.Signature;
  sys.Exit = c.Exit;
  Status got = EnsureRuntime(sys);
  EXPECT_EQ(sys.Asked, c.Text);
  EXPECT_EQ(sys.Steps, c.Steps);
  // Tests the first character, so Error has to point to a string, empty for success, and must not
  // be null.
  if (*c.Error) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.Error);
  } else {
    EXPECT_TRUE(got) << got.error().message();
  }
}

const std::string kAsk = "ask Missing Requirements";
// Cancelling either box ends with this error and without an error step: the user gets no second
// box.
const char* kNotInstalledText = "WebView2 runtime not installed";
Status Refused(const char* text) { return Fail(Error::New(text)); }

// Rows follow the field order of Case, and {} as a Status means success. In InstallerFails the 3
// is a successful Result holding the exit code, so EnsureRuntime itself has to turn a nonzero code
// into an error; in RunFails there is no exit code at all. A failed download still expects remove,
// ahead of the error box.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeCheckCases,
    testing::Values(
        Case{"MissingCancel", std::nullopt, false, {}, {}, 0, kRuntimeMissingText.data(), {kAsk}, kNotInstalledText},
        Case{"OutdatedCancel", "94.0.992.30", false, {}, {}, 0, kRuntimeOutdatedText.data(), {kAsk}, kNotInstalledText},
        Case{"Installed", std::nullopt, true, {}, {}, 0, kRuntimeMissingText.data(),
             {kAsk, "download", "check", "run", "remove"}, ""},
        // Never run: a failed download, an unsigned file, another signer.
        Case{"DownloadFails", std::nullopt, true, Refused("GET x : refused"), {}, 0, kRuntimeMissingText.data(),
             {kAsk, "download", "remove", "error Error: GET x : refused"}, "GET x : refused"},
        Case{"Unsigned", "90.0", true, {}, Refused("no signature"), 0, kRuntimeOutdatedText.data(),
             {kAsk, "download", "check", "remove", "error Error: no signature"}, "no signature"},
        Case{"OtherSigner", std::nullopt, true, {}, Refused("signed by Someone Else"), 0, kRuntimeMissingText.data(),
             {kAsk, "download", "check", "remove", "error Error: signed by Someone Else"}, "signed by Someone Else"},
        Case{"RunFails", std::nullopt, true, {}, {}, Fail(Error::New("cannot start")), kRuntimeMissingText.data(),
             {kAsk, "download", "check", "run", "remove", "error Error: cannot start"}, "cannot start"},
        Case{"InstallerFails", std::nullopt, true, {}, {}, 3, kRuntimeMissingText.data(),
             {kAsk, "download", "check", "run",
              "error Error: The runtime failed to install correctly. Please try again."},
             "The runtime failed to install correctly. Please try again."}),
    support::CaseName());

}  // namespace
}  // namespace et::host::win32
