// Files replaced in one step: through links to the file they lead to, never
// over a link whose target is away, with the lock and the temporary file
// beside the file that is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#ifndef _WIN32
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstring>
#endif

#include "base/error.hpp"
#include "platform/fs.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using zundar::testing::read_file;
using zundar::testing::TempDir;
using zundar::testing::write_file;
namespace platform = zundar::platform;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Makes a link, or says why the test cannot run: Windows asks for a right (or
// developer mode) to make one, and Wine 8 makes none at all.
#define MAKE_LINK(make, target, link)                                               \
  do {                                                                              \
    std::error_code link_ec_;                                                       \
    fs::make(target, link, link_ec_);                                               \
    if (link_ec_) GTEST_SKIP() << "no symbolic links here: " << link_ec_.message(); \
  } while (0)

std::string same_form(const fs::path& p) { return fs::weakly_canonical(p).string(); }

TEST(FileReplacement, ThroughLinksToTheFinalTarget) {
  TempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  const fs::path real = shared / "state.json";
  write_file(real, "old");
  const fs::path one = dir.path() / "one";
  const fs::path two = dir.path() / "two";
  MAKE_LINK(create_symlink, real, one);
  MAKE_LINK(create_symlink, one, two);  // a link to a link
  MAKE_LINK(create_directory_symlink, shared, dir.path() / "folder");
  const fs::path ways[] = {one, two, dir.path() / "folder" / "state.json"};
  for (const fs::path& way : ways) {
    SCOPED_TRACE(way.string());
    EXPECT_EQ(same_form(platform::replacement_target(way.string())), same_form(real));
    platform::replace_file(way.string(), "new through " + way.filename().string());
    EXPECT_EQ(read_file(real), "new through " + way.filename().string());
    EXPECT_TRUE(fs::is_symlink(one));
    EXPECT_TRUE(fs::is_symlink(two));
    EXPECT_EQ(fs::read_symlink(two), one);
    // Nothing left beside the file, nor beside the links.
    EXPECT_EQ(names_in(shared), std::set<std::string>{"state.json"});
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"folder", "one", "shared", "two"}));
  }
  // Every way to the file locks one lock file, beside the file.
  std::set<std::string> locks, temps;
  for (const fs::path& way : ways) {
    const platform::FileLock lock = platform::FileLock::open(way.string());
    locks.insert(same_form(lock.lock_path()));
    temps.insert(same_form(lock.temp_path()));
    EXPECT_EQ(same_form(fs::path(lock.temp_path()).parent_path()), same_form(shared));
  }
  EXPECT_EQ(locks, std::set<std::string>{same_form(real.string() + ".lock")});
  EXPECT_EQ(temps.size(), 1u);
}

// A share that is away for a moment: its files cannot be reached through the
// links. A replacement fails, naming the link and where it leads, and neither
// replaces the link nor makes a file where its target would be.
TEST(FileReplacement, LinkThatLeadsNowhereStaysALink) {
  TempDir dir;
  const fs::path away = dir.path() / "away";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  fs::create_directories(dir.path() / "empty");
  struct Case {
    const char* what;
    fs::path target;
  } cases[] = {
      {"folder away", away / "state.json"},
      {"file missing", dir.path() / "empty" / "state.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path link = home / (std::string(c.what) + ".json");
    MAKE_LINK(create_symlink, c.target, link);
    auto expect_refused = [&](const std::function<void()>& fn) {
      try {
        fn();
        ADD_FAILURE() << "no error";
      } catch (const zundar::Error& e) {
        EXPECT_NE(e.message().find(link.string() + " is a link to "), std::string::npos)
            << e.message();
        EXPECT_NE(e.message().find(c.target.filename().string() + ", which cannot be reached: "),
                  std::string::npos)
            << e.message();
        EXPECT_EQ(e.kind(), zundar::ErrorKind::NotFound);
      }
    };
    expect_refused([&] { platform::replacement_target(link.string()); });
    expect_refused([&] { platform::replace_file(link.string(), "new"); });
    expect_refused([&] { platform::FileLock::take(link.string()); });
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(c.target));
    EXPECT_FALSE(fs::exists(away));
    EXPECT_EQ(names_in(dir.path() / "empty"), std::set<std::string>{});
  }
  EXPECT_EQ(names_in(home), (std::set<std::string>{"file missing.json", "folder away.json"}));
}

// The file is renamed away while its new content is being written (a link's
// target that leads nowhere for a moment): the move that would put the new
// content in place fails instead of making a new file there, which the old
// one, put back, would replace unseen. A new file, likewise, replaces none
// that appeared meanwhile. Nothing is left beside it.
TEST(FileReplacement, TargetGoneBeforeTheMoveIsNotMadeAgain) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  const fs::path away = dir.path() / "away.json";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "under the lock" : "without a lock");
    write_file(target, "old");
    std::optional<platform::FileLock> lock;
    if (held) lock.emplace(platform::FileLock::take(target.string()));
    auto r =
        held ? platform::FileReplacement::begin(*lock, platform::FileRead::read(target.string()))
             : platform::FileReplacement::begin(target.string());
    r.write_all("new");
    r.flush();
    fs::rename(target, away);
    try {
      r.commit();
      ADD_FAILURE() << "no error";
    } catch (const zundar::Error& e) {
      EXPECT_EQ(e.kind(), zundar::ErrorKind::NotFound) << e.message();
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_file(away), "old");
    fs::remove(away);
    lock.reset();
    fs::remove(target.string() + ".lock");
  }
  {
    // A new file does not replace one that appeared meanwhile.
    auto r = platform::FileReplacement::begin(target.string());
    r.write_all("new");
    r.flush();
    write_file(target, "made meanwhile");
    try {
      r.commit();
      ADD_FAILURE() << "no error";
    } catch (const zundar::Error& e) {
      EXPECT_NE(e.os_code(), 0) << e.message();
    }
  }
  EXPECT_EQ(read_file(target), "made meanwhile");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}

// What happens to the file between the read and the commit: a replacement
// replaces the file read, as it was read, and no other. Another file that
// has taken the name (the file moved aside and a new one made, a program
// that saves through a new file and takes no lock, a copy restored), or the
// file changed in place (a program that rewrites it, appends to it or cuts
// it short, as most editors and a shell's redirection do), is left as it is,
// the commit failing with a message that names the file; the file read,
// moved away and back or changed and changed back, is still the one to
// replace.
TEST(FileReplacement, ReplacesOnlyTheFileReadAsItWasRead) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  const fs::path aside = dir.path() / "aside.json";
  auto nothing = [] {};
  constexpr const char* kReplaced = "state.json was replaced by another file since it was read";
  constexpr const char* kChanged = "state.json was changed since it was read";
  auto append = [&](const std::string& text) {
    std::ofstream(target, std::ios::binary | std::ios::app) << text;
  };
  struct Case {
    const char* what;
    std::function<void()> before_the_read, meanwhile;
    const char* refused;  // what the failed commit says; null: it goes through
    std::string after;
  } cases[] = {
      {"moved away and back", nothing,
       [&] {
         fs::rename(target, aside);
         fs::rename(aside, target);
       },
       nullptr, "new"},
      {"saved through a new file by another program", nothing,
       [&] {
         write_file(aside, "theirs");
         fs::rename(aside, target);
       },
       kReplaced, "theirs"},
      {"moved away, a new one made and read, the old one put back",
       [&] {
         fs::rename(target, aside);
         write_file(target, "made meanwhile");
       },
       [&] { fs::rename(aside, target); }, kReplaced, "old"},
      {"restored from a copy", nothing,
       [&] {
         fs::copy_file(target, aside);
         fs::rename(aside, target);
       },
       kReplaced, "old"},
      {"rewritten in place", nothing, [&] { write_file(target, "theirs"); }, kChanged, "theirs"},
      // The same length: the size tells nothing, and within one tick of the
      // file system's clock neither does the modification time.
      {"rewritten in place, the same length", nothing, [&] { write_file(target, "OLD"); }, kChanged,
       "OLD"},
      {"appended to", nothing, [&] { append(" and theirs"); }, kChanged, "old and theirs"},
      {"cut short", nothing, [&] { fs::resize_file(target, 2); }, kChanged, "ol"},
      {"emptied", nothing, [&] { fs::resize_file(target, 0); }, kChanged, ""},
      {"rewritten in place and back", nothing,
       [&] {
         write_file(target, "theirs");
         write_file(target, "old");
       },
       nullptr, "new"},
  };
  // The read let go before the replacement begins (FileRead::close) is
  // compared all the same.
  for (const bool let_go : {false, true}) {
    for (const bool held : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (held ? ", under the lock" : ", without a lock") +
                     (let_go ? ", the read let go" : ""));
        write_file(target, "old");
        std::optional<platform::FileLock> lock;
        if (held) lock.emplace(platform::FileLock::take(target.string()));
        c.before_the_read();
        {
          platform::FileRead read = platform::FileRead::read(target.string());
          if (let_go) read.close();
          auto r = held ? platform::FileReplacement::begin(*lock, std::move(read))
                        : platform::FileReplacement::begin(std::move(read));
          r.write_all("new");
          r.flush();
          c.meanwhile();
          if (c.refused == nullptr) {
            r.commit();
          } else {
            try {
              r.commit();
              ADD_FAILURE() << "no error";
            } catch (const zundar::Error& e) {
              EXPECT_NE(e.message().find(c.refused), std::string::npos) << e.message();
            }
          }
        }
        EXPECT_EQ(read_file(target), c.after);
        lock.reset();
        fs::remove(target.string() + ".lock");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
      }
    }
  }
}

// The share folder restored from a copy while a holder keeps the lock: a
// waiter that is then granted the lock on the old lock file takes the one
// at the path instead, so that it and whoever locks that one meanwhile do
// not both hold "the lock".
TEST(FileLock, LockFileReplacedMeanwhileIsTakenAgain) {
  TempDir dir;
  const fs::path share = dir.path() / "share";
  const fs::path old = dir.path() / "share old";
  fs::create_directories(share);
  const fs::path target = share / "state.json";
  write_file(target, "old");
  std::optional<platform::FileLock> first = platform::FileLock::take(target.string());
  platform::FileLock waiter = platform::FileLock::open(target.string());
  fs::rename(share, old);
  fs::copy(old, share);
  std::thread waiting([&] { waiter.lock(); });
  first.reset();
  waiting.join();
  // What it holds is the lock file there now, which anyone else waits for.
  EXPECT_EQ(waiter.id(), platform::file_id(waiter.lock_path()));
}

// A lock file moved away (or removed, or replaced) while a holder keeps it
// lets the next writer lock a new one at once: two holders, one temporary
// name. The one whose temporary file the other has taken over fails,
// leaves the other's file where it is, and the other's write goes through
// whole. (Windows keeps the name of a removed file that is open, so there
// it is moved.)
TEST(FileReplacement, TwoHoldersOfOneTemporaryNameLoseNoWrite) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  write_file(target, "old");
  platform::FileLock first = platform::FileLock::take(target.string());
  fs::rename(first.lock_path(), first.lock_path() + " away");
  platform::FileLock second = platform::FileLock::take(target.string());
  std::optional<platform::FileReplacement> r1 =
      platform::FileReplacement::begin(first, platform::FileRead::read(target.string()));
  r1->write_all("first");
  r1->flush();
  r1->close();
  // Windows keeps the name of the first one's file, open, when it is
  // removed: the second one's cannot be made, and that write fails at once.
  std::optional<platform::FileReplacement> r2;
  try {
    r2.emplace(platform::FileReplacement::begin(second, platform::FileRead::read(target.string())));
  } catch (const zundar::Error& e) {
    SCOPED_TRACE(e.message());
    r1->commit();
    EXPECT_EQ(read_file(target), "first");
    return;
  }
  r2->write_all("second");
  r2->flush();
  r2->close();
  try {
    r1->commit();
    ADD_FAILURE() << "no error, and the file holds " << read_file(target);
  } catch (const zundar::Error& e) {
    EXPECT_NE(e.message().find(r1->temp_path()), std::string::npos) << e.message();
  }
  r1.reset();
  EXPECT_EQ(read_file(target), "old");
  r2->commit();
  EXPECT_EQ(read_file(target), "second");
  r2.reset();
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"state.json", "state.json.lock", "state.json.lock away"}));
}

TEST(FileReplacement, StepsLocksAndLeftovers) {
  TempDir dir;
  // A name near the longest a file system takes: the temporary file has a
  // short name of its own, the lock's and a free one's alike. (Windows keeps
  // whole paths below 260 characters unless told otherwise.)
#ifdef _WIN32
  const fs::path target = dir.path() / (std::string(100, 'n') + ".toml");
#else
  const fs::path target = dir.path() / (std::string(240, 'n') + ".toml");
#endif
  write_file(target, "old");
  {
    const platform::FileLock lock = platform::FileLock::take(target.string());
    EXPECT_LT(fs::path(lock.temp_path()).filename().string().size(), 40u);
    // A temporary file left by a holder that was killed is taken over.
    write_file(lock.temp_path(), "left over");
    auto r = platform::FileReplacement::begin(lock, platform::FileRead::read(target.string()));
    EXPECT_EQ(r.temp_path(), lock.temp_path());
    r.write_all("new");
    r.flush();
    r.commit();
    EXPECT_EQ(read_file(target), "new");
  }
  {
    // Dropped before the commit: the target as it was, nothing left.
    auto r = platform::FileReplacement::begin(target.string());
    EXPECT_LT(fs::path(r.temp_path()).filename().string().size(), 40u);
    r.write_all("never");
    r.flush();
  }
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{target.filename().string(),
                                                         target.filename().string() + ".lock"}));
  // A missing file is made.
  platform::replace_file((dir.path() / "fresh").string(), "made");
  EXPECT_EQ(read_file(dir.path() / "fresh"), "made");
#ifndef _WIN32
  // The mode is kept.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  platform::replace_file(target.string(), "again");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
}

#ifndef _WIN32
// The POSIX access list as the kernel keeps it: a version, then entries of
// a tag, the rights and an id, sorted by tag and id.
std::string access_list(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::string out;
  auto put = [&](uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return out;
}

std::optional<std::string> access_list_of(const fs::path& p) {
  char buf[256];
  const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// A file that lets a named user and a named group in keeps them, with its
// mode, whether it is replaced freely or under its lock.
TEST(FileReplacement, KeepsThePosixAccessList) {
  TempDir dir;
  const fs::path target = dir.path() / "snippet.toml";
  write_file(target, "old");
  constexpr uint32_t kNone = 0xffffffff;
  const std::string acl = access_list({{0x01, 6, kNone},    // owner rw-
                                       {0x02, 4, 54321},    // user 54321 r--
                                       {0x04, 4, kNone},    // owning group r--
                                       {0x08, 6, 54322},    // group 54322 rw-
                                       {0x10, 6, kNone},    // mask rw-
                                       {0x20, 0, kNone}});  // others ---
  if (::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP) GTEST_SKIP() << "no access lists here";
    FAIL() << "setxattr: " << std::strerror(errno);
  }
  const auto mode = fs::status(target).permissions();
  ASSERT_EQ(access_list_of(target), acl);
  platform::replace_file(target.string(), "free");
  EXPECT_EQ(read_file(target), "free");
  EXPECT_EQ(access_list_of(target), acl);
  EXPECT_EQ(fs::status(target).permissions(), mode);
  {
    const platform::FileLock lock = platform::FileLock::take(target.string());
    auto r = platform::FileReplacement::begin(lock, platform::FileRead::read(target.string()));
    r.write_all("held");
    r.flush();
    r.commit();
  }
  EXPECT_EQ(read_file(target), "held");
  EXPECT_EQ(access_list_of(target), acl);
  EXPECT_EQ(fs::status(target).permissions(), mode);
  // A file without a list gets none, also in a folder whose default list
  // gives every new file one: the named user there would be let in.
  const fs::path folder = dir.path() / "defaults";
  fs::create_directory(folder);
  const fs::path plain = folder / "plain.toml";
  write_file(plain, "old");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string defaults = access_list({{0x01, 6, kNone},    // owner rw-
                                            {0x02, 6, 54321},    // user 54321 rw-
                                            {0x04, 4, kNone},    // owning group r--
                                            {0x10, 6, kNone},    // mask rw-
                                            {0x20, 0, kNone}});  // others ---
  ASSERT_EQ(
      ::setxattr(folder.c_str(), "system.posix_acl_default", defaults.data(), defaults.size(), 0),
      0)
      << std::strerror(errno);
  platform::replace_file(plain.string(), "free");
  EXPECT_EQ(read_file(plain), "free");
  EXPECT_EQ(access_list_of(plain), std::nullopt);
  EXPECT_EQ(fs::status(plain).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    const platform::FileLock lock = platform::FileLock::take(plain.string());
    auto r = platform::FileReplacement::begin(lock, platform::FileRead::read(plain.string()));
    r.write_all("held");
    r.flush();
    r.commit();
  }
  EXPECT_EQ(read_file(plain), "held");
  EXPECT_EQ(access_list_of(plain), std::nullopt);
  EXPECT_EQ(fs::status(plain).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}
#endif

}  // namespace
