#include "interceptor/common/mount_info.h"

#include <gtest/gtest.h>

#include <string>

namespace varnelo::interceptor {
namespace {

// The cases on which the engine's earlier readers of mountinfo disagreed: one decoded the escapes,
// one kept them as written (a bpf file system at "/mnt/my bpf" came out as "/mnt/my\040bpf") and
// one passed over every mount point with a backslash.
TEST(UnescapeMountField, DecodesOctalEscapesAndKeepsEverythingElse) {
    struct Case {
        const char* field;
        std::string expected;
    } cases[] = {
        {"/sys/fs/bpf", "/sys/fs/bpf"},
        {"/mnt/my\\040bpf", "/mnt/my bpf"},
        {"/mnt/tab\\011and\\012newline", "/mnt/tab\tand\nnewline"},
        {"/mnt/back\\134slash", "/mnt/back\\slash"},
        {"/mnt/at\\040", "/mnt/at "},       // an escape that ends the field
        {"\\040\\040", "  "},               // escapes one after the other
        {"/mnt/a\\x12", "/mnt/a\\x12"},     // not octal
        {"/mnt/a\\08", "/mnt/a\\08"},       // only two octal digits
        {"/mnt/a\\04", "/mnt/a\\04"},       // cut short
        {"/mnt/a\\400", "/mnt/a\\400"},     // above one byte
        {"/mnt/a\\", "/mnt/a\\"},           // a lone backslash at the end
        {"/mnt/a\\134040", "/mnt/a\\040"},  // decoded once, not again
    };
    for (const auto& c : cases) EXPECT_EQ(UnescapeMountField(c.field), c.expected) << c.field;
}

TEST(ParseMountInfo, TakesDeviceMountPointAndTypeAcrossOptionalFields) {
    const char* text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "31 22 0:28 / /sys/fs/cgroup rw,relatime shared:9 master:3 - cgroup2 cgroup2 rw\n"
        "40 22 0:40 / /mnt/my\\040bpf rw - bpf bpf rw,mode=700\n"
        "41 22 0:41 / /mnt/x rw\n"             // no separator: skipped
        "42 22 0:42 / /-/x rw - tmpfs - rw\n"  // "-" as a source, not the separator
        "\n"
        "43 22 0:43 /sub /mnt/last rw - fuse.sshfs host:/ rw";  // no newline at the end
    auto mounts = ParseMountInfo(text);
    ASSERT_EQ(mounts.size(), 5u);
    EXPECT_EQ(mounts[0].device, "8:1");
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].type, "ext4");
    EXPECT_EQ(mounts[1].mountPoint, "/sys/fs/cgroup");
    EXPECT_EQ(mounts[1].type, "cgroup2");
    EXPECT_EQ(mounts[2].mountPoint, "/mnt/my bpf");
    EXPECT_EQ(mounts[2].type, "bpf");
    EXPECT_EQ(mounts[3].mountPoint, "/-/x");
    EXPECT_EQ(mounts[3].type, "tmpfs");
    EXPECT_EQ(mounts[4].device, "0:43");
    EXPECT_EQ(mounts[4].type, "fuse.sshfs");
}

TEST(ReadMountInfo, ReadsThisProcesssTableWithItsRoot) {
    auto mounts = ReadMountInfo();
    ASSERT_TRUE(mounts.has_value());
    bool root = false;
    for (const auto& mount : *mounts) root = root || mount.mountPoint == "/";
    EXPECT_TRUE(root);
}

}  // namespace
}  // namespace varnelo::interceptor
