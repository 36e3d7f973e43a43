// The filesystem agent's pieces in-process: the device names it accepts, the
// mount point and the PowerShell script texts it builds.
#include <gtest/gtest.h>

#include "agents/filesystem.hpp"

using namespace kolvar;

namespace {

Filesystem make_fs(const std::string& device, const std::string& directory,
                   std::optional<bool> hyper_v = std::nullopt) {
  return Filesystem::make(FilesystemConfig{device, directory, hyper_v});
}

TEST(FilesystemAgent, DeviceNames) {
  struct Good {
    const char* device;
    VelkDevice want;
  } good[] = {
      {"/dev/velk7", {7, 1}},
      {"/dev/velk7p2", {7, 2}},
      {"/dev/velk12p3", {12, 3}},
      {"/dev/velk007p0", {7, 0}},
      {"/dev/velk4294967295p4294967295", {4294967295u, 4294967295u}},
  };
  for (const auto& g : good) EXPECT_EQ(parse_device(g.device), g.want) << g.device;

  const std::string cannot = "Cannot parse number from ";
  struct Bad {
    std::string device, msg;
  } bad[] = {
      {"/dev/sdb1", "Device must start with /dev/velk (is /dev/sdb1)"},
      {"/dev/VELK7", "Device must start with /dev/velk (is /dev/VELK7)"},
      {"", "Device must start with /dev/velk (is )"},
      {"/dev/velk7x",
       "Would expect letter p if partition is specified (try /dev/velk123p3), device is "
       "/dev/velk7x"},
      {"/dev/velk 7",
       "Would expect letter p if partition is specified (try /dev/velk123p3), device is "
       "/dev/velk 7"},
      {"/dev/velk", cannot + "/dev/velk, error is cannot parse integer from empty string"},
      {"/dev/velkp2", cannot + "/dev/velkp2, error is cannot parse integer from empty string"},
      {"/dev/velk7p", cannot + "/dev/velk7p, error is cannot parse integer from empty string"},
      {"/dev/velk7p2x", cannot + "/dev/velk7p2x, error is invalid digit found in string"},
      {"/dev/velk7p-1", cannot + "/dev/velk7p-1, error is invalid digit found in string"},
      {"/dev/velk7p2p3", cannot + "/dev/velk7p2p3, error is invalid digit found in string"},
      {"/dev/velk4294967296",
       cannot + "/dev/velk4294967296, error is number too large to fit in target type"},
      {"/dev/velk1p99999999999999999999",
       cannot + "/dev/velk1p99999999999999999999, error is number too large to fit in target type"},
      // The partition is read before the minor.
      {"/dev/velkpx", cannot + "/dev/velkpx, error is invalid digit found in string"},
  };
  for (const auto& b : bad) {
    try {
      parse_device(b.device);
      ADD_FAILURE() << b.device;
    } catch (const OcfError& e) {
      EXPECT_EQ(e.code, OcfStatus::OcfErrArgs);
      EXPECT_EQ(e.msg, b.msg);
    }
    // The agent cannot be built with it, whatever the action.
    EXPECT_THROW(make_fs(b.device, "E:"), OcfError) << b.device;
  }
}

TEST(FilesystemAgent, MountPointEndsInOneBackslash) {
  struct Case {
    const char* directory;
    const char* mount_point;
  } cases[] = {
      {"E:", "E:\\"}, {"E:\\", "E:\\"}, {"C:\\data", "C:\\data\\"}, {"C:\\data\\", "C:\\data\\"}};
  for (const auto& c : cases)
    EXPECT_EQ(make_fs("/dev/velk1", c.directory).mount_point(), c.mount_point);
}

TEST(FilesystemAgent, DiskLookupScripts) {
  const Filesystem fs = make_fs("/dev/velk7p2", "E:");
  // Start insists on the disk: 30 looks, then exit code 1.
  EXPECT_EQ(fs.lookup_disk(true), R"ps(
$i = 0;
while ($true) {
    $mydisk = Get-Disk | where { $_.Path -like "*#quellix{0}#*" -f 7 };
    if ($mydisk) { break }
    $i++;
    if ($i -ge 30) { break }

    echo "quellix disk not ready (yet), retrying ... ($i)"
    sleep 1
}
if (!$mydisk) {
    echo "couldn't find disk with minor 7"; exit(1);
};)ps");
  // Stop looks once; no disk means nothing to do.
  EXPECT_EQ(fs.lookup_disk(false), R"ps(
$i = 0;
while ($true) {
    $mydisk = Get-Disk | where { $_.Path -like "*#quellix{0}#*" -f 7 };
    if ($mydisk) { break }
    $i++;
    if ($i -ge 1) { break }

    echo "quellix disk not ready (yet), retrying ... ($i)"
    sleep 1
}
if (!$mydisk) {
    echo "couldn't find disk with minor 7"; exit(0);
};)ps");
}

TEST(FilesystemAgent, StartScript) {
  // A drive: the script works on "E:\", and a start whose mount point never
  // becomes readable ends with exit code 1.
  EXPECT_EQ(make_fs("/dev/velk7p2", "E:").start_script(), R"ps(
$mypart = $mydisk | Get-Partition -number 2;
$mydisk | set-disk -IsOffline $false
 $mydisk | set-disk -IsReadonly $false
$found = $false;
foreach ($p in $mypart.accesspaths) {
    if ( $p -eq "E:\" ) {
        $found = $true;
        break;
    }
}
if (!($found)) {
    foreach ($p in $mypart.accesspaths) {
        if (!$p.StartsWith("\\?\Volume")) {
            $mypart | Remove-PartitionAccessPath -AccessPath $p;
        }
    }
    $mypart | Add-PartitionAccessPath -AccessPath "E:\";
}
for ($i = 0; $i -lt 30; $i++) {
    Get-ChildItem -LiteralPath "E:\"
    if ($?) {
        break;
    }
    echo "File system not mounted yet on E:\, retrying ... ($i)";
    sleep 1
}
if ($i -ge 30) {
    echo "File system still not mounted on E:\, giving up"; exit(1);
};
)ps");

  // A virtual machine's disk keeps its read-only attribute: the set-disk on
  // the third line becomes a comment. Absent and false both clear it.
  auto third_line = [](const Filesystem& fs) {
    const std::string s = fs.start_script();
    const size_t a = s.find('\n', s.find('\n', 1) + 1) + 1;
    return s.substr(a, s.find('\n', a) - a);
  };
  EXPECT_EQ(third_line(make_fs("/dev/velk1", "E:", true)),
            "# $mydisk | set-disk -IsReadonly $false");
  EXPECT_EQ(third_line(make_fs("/dev/velk1", "E:", false)),
            " $mydisk | set-disk -IsReadonly $false");
  EXPECT_EQ(third_line(make_fs("/dev/velk1", "E:")), " $mydisk | set-disk -IsReadonly $false");
}

TEST(FilesystemAgent, MountPointStaysOneStringInTheScript) {
  // A quote would end the string and a dollar expand a variable; both get a
  // backtick, as do backticks and typographic quotes. Every place the mount
  // point appears is inside double quotes.
  const std::string script = make_fs("/dev/velk3", "D:\\mnt\\a\"b$c`d\xE2\x80\x9D").start_script();
  const std::string quoted = "D:\\mnt\\a`\"b`$c``d`\xE2\x80\x9D\\";
  for (const std::string& line : {
           "    if ( $p -eq \"" + quoted + "\" ) {",
           "    $mypart | Add-PartitionAccessPath -AccessPath \"" + quoted + "\";",
           "    Get-ChildItem -LiteralPath \"" + quoted + "\"",
           "    echo \"File system not mounted yet on " + quoted + ", retrying ... ($i)\";",
           "    echo \"File system still not mounted on " + quoted + ", giving up\"; exit(1);",
       }) {
    EXPECT_NE(script.find("\n" + line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(script.find("a\"b"), std::string::npos);
}

// "[", "]", "*" and "?" are wildcard characters to a cmdlet's -Path: the
// mount point reaches every parameter as it stands, and the listing, the one
// cmdlet that would expand it, gets it as -LiteralPath.
TEST(FilesystemAgent, WildcardCharactersInTheMountPoint) {
  EXPECT_EQ(make_fs("/dev/velk4", "C:\\mnt[1]\\*?data]").start_script(), R"ps(
$mypart = $mydisk | Get-Partition -number 1;
$mydisk | set-disk -IsOffline $false
 $mydisk | set-disk -IsReadonly $false
$found = $false;
foreach ($p in $mypart.accesspaths) {
    if ( $p -eq "C:\mnt[1]\*?data]\" ) {
        $found = $true;
        break;
    }
}
if (!($found)) {
    foreach ($p in $mypart.accesspaths) {
        if (!$p.StartsWith("\\?\Volume")) {
            $mypart | Remove-PartitionAccessPath -AccessPath $p;
        }
    }
    $mypart | Add-PartitionAccessPath -AccessPath "C:\mnt[1]\*?data]\";
}
for ($i = 0; $i -lt 30; $i++) {
    Get-ChildItem -LiteralPath "C:\mnt[1]\*?data]\"
    if ($?) {
        break;
    }
    echo "File system not mounted yet on C:\mnt[1]\*?data]\, retrying ... ($i)";
    sleep 1
}
if ($i -ge 30) {
    echo "File system still not mounted on C:\mnt[1]\*?data]\, giving up"; exit(1);
};
)ps");
  // Nothing else of the script changes with the mount point.
  for (const char* dir : {"E:", "D:\\a[b]", "D:\\x*", "D:\\?"}) {
    const std::string s = make_fs("/dev/velk4", dir).start_script();
    EXPECT_EQ(s.find("dir "), std::string::npos) << dir;
    EXPECT_EQ(s.find("-Path "), std::string::npos) << dir;
  }
}

TEST(FilesystemAgent, StopScript) {
  EXPECT_EQ(make_fs("/dev/velk12p3", "C:\\data").stop_script(), R"ps(
$mypart = $mydisk | Get-Partition -number 3;
foreach ($p in $mypart.accesspaths) {
    if (!$p.StartsWith("\\?\Volume")) {
        $mypart | Remove-PartitionAccessPath -AccessPath $p;
    }
})ps");
}

}  // namespace
