// The Xray worker's record and files: the read and written forms, the
// atomic replace, the stop marker, and the worker's own saves that keep what
// the host wrote.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_info.hpp"
#include "support/test_support.hpp"
#include "xray/worker_record.hpp"

namespace pelko::xray {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Points the cache folder at a fresh temporary folder for one test.
class CacheDir {
 public:
  // Overwrites VIVEZIVIVAZI_CACHE_DIR so that every worker path resolves inside this test's own
  // temporary folder. The destructor body unsets the variable before the TempDir member is
  // destroyed.
  CacheDir() { ::setenv("VIVEZIVIVAZI_CACHE_DIR", dir_.path().c_str(), 1); }
  ~CacheDir() { ::unsetenv("VIVEZIVIVAZI_CACHE_DIR"); }
  // The folder under the cache dir where the worker records, runtime configs, logs and stop
  // markers are expected. SavesAndLoadsEveryField checks its mode is 0700.
  fs::path workers() const { return dir_.path() / "proxy_workers"; }

 private:
  TempDir dir_;
};

// Fills every field except xray_pid, its start time, ready and browser_pid_start_time, which stay
// at their defaults and are written as null or false. The quote in profile_id checks that the
// written form escapes it.
XrayWorkerConfig sample() {
  XrayWorkerConfig r;
  r.id = "w1";
  r.profile_id = "p\"1";
  r.vless_uri = "vless://id@127.0.0.1:443";
  r.local_port = 10808;
  r.username = "user";
  r.password = "pass";
  r.created_at = 1700000000;
  r.pid = 42;
  r.pid_start_time = 1700000001;
  r.browser_pid = 7;
  return r;
}

// Lists files starting with ".xray-state-", the prefix of the temporary files the atomic write
// makes beside its target (see the /proc case below). An empty result means no temporary file was
// left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".xray-state-", 0) == 0) names.push_back(e.path().filename().string());
  }
  return names;
}

// The written form is exact: two-space indent, a fixed field order, unset optional fields written
// as null, and no trailing newline. The record file must be mode 0600 and its folder 0700.
TEST(XrayWorkerRecord, SavesAndLoadsEveryField) {
  CacheDir cache;
  auto path = xray_worker_config_path("w1");
  ASSERT_TRUE(save_xray_worker_config(sample(), path).ok());
  EXPECT_EQ(load_xray_worker_config(path), sample());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"id\": \"w1\",\n"
            "  \"profile_id\": \"p\\\"1\",\n"
            "  \"vless_uri\": \"vless://id@127.0.0.1:443\",\n"
            "  \"local_port\": 10808,\n"
            "  \"username\": \"user\",\n"
            "  \"password\": \"pass\",\n"
            "  \"created_at\": 1700000000,\n"
            "  \"pid\": 42,\n"
            "  \"pid_start_time\": 1700000001,\n"
            "  \"xray_pid\": null,\n"
            "  \"xray_pid_start_time\": null,\n"
            "  \"ready\": false,\n"
            "  \"browser_pid\": 7,\n"
            "  \"browser_pid_start_time\": null\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cache.workers().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(leftovers(cache.workers()).empty());
}

TEST(XrayWorkerRecord, ReadForm) {
  // The five fields every record must have. The cases below add to or break this set one way at a
  // time.
  const std::string base = R"("id":"w1","vless_uri":"v","local_port":1080,"username":"u","password":"p")";
  struct Case {
    std::string text;
    bool loads;
  };
  // The cases pin the read rules. Whitespace around the object is allowed, but a byte-order mark
  // or any trailing text is not. Keys may come in any order and unknown keys may hold any JSON. A
  // duplicate key is refused even when it is unknown. local_port must be an integer in 0..65535.
  // pid must fit 32 bits, while a start time may reach the largest 64-bit value. Optional fields
  // take null, except ready and created_at. profile_id must be a string. id must be one file name:
  // no slash, no "..", no NUL. Strings must be valid UTF-8.
  const std::vector<Case> cases = {
      {"{" + base + "}", true},
      {" \r\n\t{" + base + "}\n ", true},
      {R"({"password":"p","extra":[1,{"x":null}],"username":"u","local_port":1080,"vless_uri":"v","id":"w1"})", true},
      {R"({"id":"w1","vless_uri":"v","local_port":0,"username":"","password":""})", true},
      {"{" + base + R"(,"pid":null,"ready":true,"browser_pid_start_time":18446744073709551615})", true},
      {"\xEF\xBB\xBF{" + base + "}", false},
      {"{" + base + "} x", false},
      {"{" + base + "}{}", false},
      {"[\"w1\",null,\"v\",1080,\"u\",\"p\"]", false},
      {R"({"id":"w1","vless_uri":"v","local_port":1080,"username":"u"})", false},
      {R"({"vless_uri":"v","local_port":1080,"username":"u","password":"p"})", false},
      {R"({"id":"w1","local_port":1080,"username":"u","password":"p"})", false},
      {R"({"id":"w1","vless_uri":"v","username":"u","password":"p"})", false},
      {R"({"id":"w1","vless_uri":"v","local_port":1080,"password":"p"})", false},
      {"{" + base + R"(,"id":"w2"})", false},
      {"{" + base + R"(,"extra":1,"extra":2})", false},
      {R"({"id":"w1","vless_uri":"v","local_port":70000,"username":"u","password":"p"})", false},
      {R"({"id":"w1","vless_uri":"v","local_port":-1,"username":"u","password":"p"})", false},
      {R"({"id":"w1","vless_uri":"v","local_port":1080.0,"username":"u","password":"p"})", false},
      {R"({"id":"w1","vless_uri":"v","local_port":"1080","username":"u","password":"p"})", false},
      {R"({"id":"w1","vless_uri":"v","local_port":null,"username":"u","password":"p"})", false},
      {"{" + base + R"(,"pid":4294967296})", false},
      {"{" + base + R"(,"ready":null})", false},
      {"{" + base + R"(,"created_at":null})", false},
      {"{" + base + R"(,"profile_id":5})", false},
      {R"({"id":"../w1","vless_uri":"v","local_port":1080,"username":"u","password":"p"})", false},
      // The record is level 1: an unknown key may hold 126 more levels.
      {"{" + base + R"(,"zzz":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
      {"{" + base + R"(,"zzz":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
      {"{" + base + R"(,"zzz":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {R"({"id":"a/b","vless_uri":"v","local_port":1080,"username":"u","password":"p"})", false},
      {R"({"id":"..","vless_uri":"v","local_port":1080,"username":"u","password":"p"})", false},
      {R"({"id":"a\u0000b","vless_uri":"v","local_port":1080,"username":"u","password":"p"})", false},
      {"{" + base + ",\"profile_id\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    // The text is cut to 200 characters so the deep-nesting cases do not flood the failure output.
    EXPECT_EQ(parse_xray_worker_config(c.text).has_value(), c.loads) << c.text.substr(0, 200);
  }
  // A record with only the required fields loads with created_at 0, ready false and every optional
  // field empty.
  auto defaults = parse_xray_worker_config("{" + base + "}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->created_at, 0u);
  EXPECT_FALSE(defaults->ready);
  EXPECT_FALSE(defaults->profile_id || defaults->pid || defaults->pid_start_time || defaults->xray_pid ||
               defaults->xray_pid_start_time || defaults->browser_pid || defaults->browser_pid_start_time);
}

// Loading yields nothing rather than failing for a missing file, a directory, and a link to
// /dev/zero.
TEST(XrayWorkerRecord, LoadGivesNothingForMissingOrOddFiles) {
  TempDir dir;
  EXPECT_FALSE(load_xray_worker_config(dir.path() / "missing.json"));
  EXPECT_FALSE(load_xray_worker_config(dir.path()));
  fs::create_symlink("/dev/zero", dir.path() / "zero.json");
  EXPECT_FALSE(load_xray_worker_config(dir.path() / "zero.json"));
}

// The supervision's look: a record there or gone, its browser there or
// gone; and a look this process cannot make for want of descriptors is
// neither, whether the record is there or not.
TEST(XrayWorkerRecord, ASupervisionLookWithoutDescriptorsSaysNothingOfTheRecord) {
  // The browser is this test process with its real start time, so the look must see the browser as
  // alive.
  CacheDir cache;
  const auto path = xray_worker_config_path("w1");
  XrayWorkerConfig record = sample();
  record.browser_pid = static_cast<std::uint32_t>(::getpid());
  record.browser_pid_start_time = platform::process_start_time(record.browser_pid.value());
  ASSERT_TRUE(save_xray_worker_config(record, path).ok());
  XrayRecordLook seen = look_at_xray_worker_record(path);
  EXPECT_TRUE(seen.present);
  EXPECT_FALSE(seen.browser_gone);
  EXPECT_FALSE(seen.unreadable);
  {
    // While no descriptor can be opened, the look reports unreadable with the EMFILE text and not
    // present. This holds both for the saved record and for the w2 record that was never written.
    pelko::testing::NoFreeDescriptors none;
    for (const auto& p : {path, xray_worker_config_path("w2")}) {
      seen = look_at_xray_worker_record(p);
      EXPECT_FALSE(seen.present) << p;
      ASSERT_TRUE(seen.unreadable) << p;
      EXPECT_NE(seen.unreadable->text().find("Too many open files (os error 24)"), std::string::npos)
          << seen.unreadable->text();
    }
  }
  // Once descriptors are free again, the absent w2 record is simply not present, with no
  // unreadable error.
  seen = look_at_xray_worker_record(xray_worker_config_path("w2"));
  EXPECT_FALSE(seen.present);
  EXPECT_FALSE(seen.unreadable);
  // A browser that is gone: its start time is not the one recorded.
  record.browser_pid_start_time = *record.browser_pid_start_time + 1;
  ASSERT_TRUE(save_xray_worker_config(record, path).ok());
  seen = look_at_xray_worker_record(path);
  EXPECT_TRUE(seen.present);
  EXPECT_TRUE(seen.browser_gone);
}

TEST(XrayWorkerRecord, StopMarkerFreezesTheWorkersFiles) {
  CacheDir cache;
  auto record = sample();
  auto path = xray_worker_config_path("w1");
  ASSERT_TRUE(save_xray_worker_config(record, path).ok());
  ASSERT_TRUE(write_xray_runtime_config("w1", "{}").ok());
  write_file(xray_worker_log_path("w1"), "log");
  EXPECT_FALSE(xray_worker_stopped("w1"));

  // The delete removes the record, the runtime config and the log, and leaves an empty stop marker
  // behind. From then on xray_worker_stopped reports the id as stopped.
  ASSERT_TRUE(delete_xray_worker("w1").ok());
  EXPECT_TRUE(xray_worker_stopped("w1"));
  EXPECT_EQ(read_file(xray_stop_marker_path("w1")), "");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(xray_runtime_config_path("w1")));
  EXPECT_FALSE(fs::exists(xray_worker_log_path("w1")));

  // Every later write for that id is refused, wherever it goes, with what a
  // caller must do; reading is not.
  const std::string stopped = "Xray worker has stopped: its id w1 is refused from now on (the stop marker " +
                              xray_stop_marker_path("w1").string() + " stays); start the new worker under a new id";
  TempDir elsewhere;
  // A save is refused even to a path outside the workers folder, because the refusal follows the
  // record's id, not the target path. No file is created either way.
  for (const auto& target : {path, elsewhere.path() / "w1.json"}) {
    auto saved = save_xray_worker_config(record, target);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), stopped);
    EXPECT_FALSE(fs::exists(target));
  }
  auto runtime = write_xray_runtime_config("w1", "{}");
  ASSERT_FALSE(runtime.ok());
  EXPECT_EQ(runtime.error().text(), stopped);
  EXPECT_FALSE(fs::exists(xray_runtime_config_path("w1")));
  // The file is written directly, bypassing the save, to show that loading a stopped worker's
  // record still works.
  write_file(elsewhere.path() / "copy.json", serialize_xray_worker_config(record));
  EXPECT_TRUE(load_xray_worker_config(elsewhere.path() / "copy.json"));

  // Other ids are not affected; an id without files still gets its marker.
  record.id = "w2";
  // A stop marker blocks only its own id.
  EXPECT_TRUE(save_xray_worker_config(record, xray_worker_config_path("w2")).ok());
  // Deleting an id that never had files still succeeds and leaves its marker.
  ASSERT_TRUE(delete_xray_worker("w3").ok());
  EXPECT_TRUE(xray_worker_stopped("w3"));
  EXPECT_TRUE(leftovers(cache.workers()).empty());
}

TEST(XrayWorkerRecord, IdsThatAreNotOneFileNameAreRefused) {
  CacheDir cache;
  auto record = sample();
  // The id is refused even though the target path is in an unrelated folder. The delete creates no
  // marker for it, and xray_worker_stopped stays false.
  record.id = "../escape";
  TempDir dir;
  EXPECT_FALSE(save_xray_worker_config(record, dir.path() / "r.json").ok());
  EXPECT_FALSE(write_xray_runtime_config("../escape", "{}").ok());
  EXPECT_FALSE(delete_xray_worker("../escape").ok());
  EXPECT_FALSE(fs::exists(xray_stop_marker_path("../escape")));
  EXPECT_FALSE(xray_worker_stopped("../escape"));
}

// The longest id is the one whose longest file name, the stop marker's, is
// NAME_MAX bytes long. Up to it every file of the worker can be made; past
// it every operation refuses the id before it touches anything.
TEST(XrayWorkerRecord, IdsLongerThanTheirFileNamesAllowAreRefused) {
  // The longest allowed id is 235 bytes: the stop marker's name adds 20 bytes to the id, giving
  // 255 bytes, the NAME_MAX the test checks. A 236-byte id would need a 256-byte name.
  EXPECT_EQ(max_xray_worker_id_bytes(), 235u);
  // The "{}" placeholder is replaced with the tried length before the texts are compared.
  const std::string too_long =
      "the Xray worker id is {} bytes long; the worker's file names allow 235 at most";
  // 235 is the last accepted length. The longer lengths, including one far past the limit, must
  // all fail with the same message.
  for (std::size_t length : {235u, 236u, 237u, 238u, 1000u}) {
    SCOPED_TRACE(length);
    CacheDir cache;
    auto record = sample();
    record.id = std::string(length, 'x');
    const std::string& id = record.id;
    const auto path = xray_worker_config_path(id);
    auto checked = check_xray_worker_id(id);
    auto saved = save_xray_worker_config(record, path);
    auto runtime = write_xray_runtime_config(id, "{}");
    // Holding the id is subject to the same length limit as the file operations.
    auto held = hold_xray_worker_id(id);
    if (length <= 235) {
      EXPECT_TRUE(checked.ok());
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      ASSERT_TRUE(runtime.ok()) << runtime.error().text();
      ASSERT_TRUE(held.ok()) << held.error().text();
      write_file(xray_worker_log_path(id), "log");
      auto deleted = delete_xray_worker(id);
      ASSERT_TRUE(deleted.ok()) << deleted.error().text();
      EXPECT_EQ(xray_stop_marker_path(id).filename().string().size(), 255u);
      EXPECT_TRUE(xray_worker_stopped(id));
      EXPECT_FALSE(fs::exists(path));
      EXPECT_FALSE(fs::exists(xray_runtime_config_path(id)));
      EXPECT_FALSE(fs::exists(xray_worker_log_path(id)));
      // Ends the hold through remove_and_release before the next length is tried with a fresh
      // cache folder.
      held.value().remove_and_release();
      continue;
    }
    std::string expected = too_long;
    expected.replace(expected.find("{}"), 2, std::to_string(length));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().text(), expected);
    // The save, the runtime write and the hold each return the same length message.
    for (const Error* e : {&saved.error(), &runtime.error(), &held.error()}) EXPECT_EQ(e->text(), expected);
    auto deleted = delete_xray_worker(id);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().text(), expected);
    EXPECT_FALSE(xray_worker_stopped(id));
    // A refused id creates nothing, not even the workers folder.
    EXPECT_FALSE(fs::exists(cache.workers()));
  }
}

// A stop marker that cannot be left fails the delete, which still removes
// the worker's files.
TEST(XrayWorkerRecord, AStopMarkerThatCannotBeLeftFailsTheDelete) {
  CacheDir cache;
  auto record = sample();
  ASSERT_TRUE(save_xray_worker_config(record, xray_worker_config_path("w1")).ok());
  ASSERT_TRUE(write_xray_runtime_config("w1", "{}").ok());
  // A folder that holds a file cannot be replaced by the marker.
  fs::create_directories(xray_stop_marker_path("w1") / "inside");
  auto deleted = delete_xray_worker("w1");
  ASSERT_FALSE(deleted.ok());
  // The delete fails with the directory error, yet the record and runtime config are already gone.
  // The file removals do not depend on the marker being left.
  EXPECT_EQ(deleted.error().text(), "cannot leave the stop marker " + xray_stop_marker_path("w1").string() +
                                        ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(xray_worker_config_path("w1")));
  EXPECT_FALSE(fs::exists(xray_runtime_config_path("w1")));
  EXPECT_TRUE(leftovers(cache.workers()).empty());
}

TEST(XrayWorkerRecord, WorkerSavesKeepWhatTheHostWrote) {
  CacheDir cache;
  auto path = xray_worker_config_path("w1");
  auto loaded = sample();
  loaded.browser_pid.reset();
  ASSERT_TRUE(save_xray_worker_config(loaded, path).ok());

  // The host claims the worker after the worker loaded its record.
  auto host = loaded;
  host.browser_pid = 4242;
  host.browser_pid_start_time = 99;
  host.profile_id = "changed";
  ASSERT_TRUE(save_xray_worker_config(host, path).ok());

  auto own = loaded;
  own.xray_pid = 77;
  own.xray_pid_start_time = 1700000002;
  own.ready = true;
  // The worker's state save writes its own fields (xray_pid, its start time and ready) while
  // keeping the host's fields from the stored file rather than from own.
  ASSERT_TRUE(save_xray_worker_state(own, path).ok());
  auto stored = load_xray_worker_config(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->browser_pid, 4242u);
  EXPECT_EQ(stored->browser_pid_start_time, 99u);
  EXPECT_EQ(stored->profile_id, "changed");
  EXPECT_EQ(stored->xray_pid, 77u);
  EXPECT_EQ(stored->xray_pid_start_time, 1700000002u);
  EXPECT_TRUE(stored->ready);

  // A stored file that no longer reads is replaced whole.
  write_file(path, "{garbage");
  ASSERT_TRUE(save_xray_worker_state(own, path).ok());
  EXPECT_EQ(load_xray_worker_config(path), own);

  // A removed record is not brought back.
  fs::remove(path);
  // After the record is removed, the state save fails with ENOENT and does not create the file
  // again.
  auto saved = save_xray_worker_state(own, path);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().os_code(), ENOENT);
  EXPECT_FALSE(fs::exists(path));
}

// Only a live Xray worker of this program (its command line says so, and it
// started when the record says) holds a record against a new claim.
TEST(XrayWorkerRecord, ClaimsAreRefusedOnlyForARunningWorker) {
  CacheDir cache;
  // A process that is not an Xray worker. The test waits until its start time can be read before
  // using it.
  testing::Child other({"sleep", "600"});
  const auto other_pid = static_cast<std::uint32_t>(other.pid());
  ASSERT_TRUE(testing::eventually([&] { return platform::process_start_time(other_pid).has_value(); },
                                  testing::kPatience));
  const std::uint64_t other_start = *platform::process_start_time(other_pid);
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t own_start = *platform::process_start_time(own_pid);
  // Each of these is not a running worker: a different command, this test process, a start time
  // that does not match, and pid 0.
  EXPECT_FALSE(is_running_xray_worker(other_pid, other_start));      // another command
  EXPECT_FALSE(is_running_xray_worker(own_pid, own_start));          // this process
  EXPECT_FALSE(is_running_xray_worker(other_pid, other_start + 1));  // the pid taken over
  EXPECT_FALSE(is_running_xray_worker(0, 0));

  // A record that names such a process (or none) is claimed, keeping the host's fields.
  auto path = xray_worker_config_path("w1");
  auto stored = sample();
  stored.pid = other_pid;
  stored.pid_start_time = other_start;
  ASSERT_TRUE(save_xray_worker_config(stored, path).ok());
  auto mine = sample();
  mine.pid = own_pid;
  mine.pid_start_time = own_start;
  mine.browser_pid.reset();
  // The claim succeeds because the stored pid is not a running worker. The claimed record takes
  // our pid but keeps browser_pid 7 from the stored file, even though mine had none.
  ASSERT_TRUE(claim_xray_worker_record(mine, path).ok());
  auto claimed = load_xray_worker_config(path);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->pid, own_pid);
  EXPECT_EQ(claimed->browser_pid, 7u);
}

TEST(XrayWorkerRecord, FailedAtomicWritesLeaveTheTargetAlone) {
  TempDir dir;
  // The target is a folder: the move fails, nothing is left behind.
  fs::create_directory(dir.path() / "target");
  write_file(dir.path() / "target" / "inside", "kept");
  // The target is a non-empty directory, so the replace fails with EISDIR. The directory's
  // contents are kept and no temporary file is left.
  auto moved = write_file_atomically(dir.path() / "target", "new");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().os_code(), EISDIR);
  EXPECT_EQ(read_file(dir.path() / "target" / "inside"), "kept");
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // A temporary file that cannot be made names its path.
  auto created = write_file_atomically("/proc/xray-test.json", "x");
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().text().find(" at path /proc/.xray-state-"), std::string::npos) << created.error().text();

  // The root has no parent folder to hold the temporary file, so the write is refused with its own
  // message.
  auto root = write_file_atomically("/", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().text(), "worker path has no parent");

  // Success replaces the file in one step, with the private mode.
  write_file(dir.path() / "file", "old");
  ::chmod((dir.path() / "file").c_str(), 0644);
  // The replaced file ends with mode 0600 even though the old file was 0644, and no temporary file
  // remains.
  ASSERT_TRUE(write_file_atomically(dir.path() / "file", "new").ok());
  EXPECT_EQ(read_file(dir.path() / "file"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace pelko::xray
