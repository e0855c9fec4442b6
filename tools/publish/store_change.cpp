/*
 * Gives the commands that change an existing store their common steps: LockStore yields the store
 * with its history, ReadSigningKey the key pair, and WriteDescriptor signs and replaces a
 * channel's descriptor. A caller takes the lock first and keeps the LockedStore alive until its
 * last write, since the lock goes with it.
 */
#include "store_change.h"

#include <cstdlib>

#include "base/files/paths.h"
#include "base/os/system.h"
#include "keys.h"
#include "release/sign.h"
#include "release_command.h"

namespace et {

Result<LockedStore> LockStore(const std::string& dir, std::span<const uint8_t> pub) {
  // Checked first so that a mistyped path is an error and no new store comes into being there.
  auto info = Stat(dir);
  if (!info || !info->Dir) return Fail(Errorf("store folder {} does not exist", dir));
  LockedStore s;
  s.Store = StoreDir(dir);
  auto folder = Folder::Open(dir);
  if (!folder) return Fail(folder.error());
  s.Folder = std::move(*folder);
  auto lock = FileLock::Take(s.Folder, kReleaseLock);
  if (!lock)
    return Fail(Errorf("another command is changing {} (lock {}: {}); try again when it ends", dir, kReleaseLock,
                       lock.error()));
  s.Lock = std::move(*lock);
  // Loaded only once the lock is held; read earlier, it could miss a record that another command
  // was just adding. Unlike in a release, a history that cannot be loaded stops the command.
  auto history = LoadHistory(s.Store, pub);
  if (!history) return Fail(history.error());
  s.History = std::move(*history);
  return s;
}

Result<SigningKey> ReadSigningKey(const std::string& key_file) {
  // Permissions are tested before the seed is read, so a key file open to others is never used.
  if (auto s = CheckKeyIsPrivate(key_file); !s) return Fail(s.error());
  SigningKey k;
  auto seed = ReadPrivateSeed(key_file);
  if (!seed) return Fail(seed.error());
  auto pub = PublicKeyFromSeed(*seed);
  if (!pub) return Fail(pub.error());
  k.Seed = std::move(*seed);
  k.Pub = std::move(*pub);
  return k;
}

Result<std::vector<uint8_t>> WriteDescriptor(const StoreDir& store, const Channel& c, const SigningKey& key) {
  std::string payload = EncodeChannel(c);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto sig = SignEd25519(key.Seed, bytes);
  if (!sig) return Fail(sig.error());
  std::string envelope = EncodeEnvelope(bytes, *sig);
  std::vector<uint8_t> data(envelope.begin(), envelope.end());
  // Checked before the Put, so a descriptor that does not verify leaves the old one in place.
  if (auto opened = OpenChannel(data, key.Pub); !opened)
    return Fail(Errorf("the signed descriptor does not open: {}", opened.error()));
  TestStopPoint("before-channel");
  if (auto s = store.Put(ChannelKey(c.Channel), envelope, true); !s) return Fail(s.error());
  auto back = store.Get(ChannelKey(c.Channel));
  if (!back) return Fail(back.error());
  // Compares every byte with the envelope that was opened above, so a match also proves that the
  // stored descriptor opens under this key.
  if (!*back || **back != data) return Fail(Errorf("{} differs from what was written", ChannelKey(c.Channel)));
  return data;
}

Result<Channel> CurrentDescriptor(const StoreDir& store, const std::string& channel, std::span<const uint8_t> pub) {
  auto data = store.Get(ChannelKey(channel));
  if (!data) return Fail(data.error());
  if (!*data) return Fail(Errorf("channel {} has no descriptor in {}", Quote(channel), store.root()));
  auto c = OpenChannel(**data, pub);
  if (!c) return Fail(Errorf("{}: {}", ChannelKey(channel), c.error()));
  return *c;
}

#ifdef EMBERTIDE_TEST_HOOKS
void TestStopPoint(std::string_view name) {
  if (GetEnv(kTestStopEnv) == name) std::_Exit(86);
}
#endif

}  // namespace et
