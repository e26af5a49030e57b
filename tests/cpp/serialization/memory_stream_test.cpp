// link: ostrel_data
// Streams over a caller's byte range: positions, seeks, and writes that reach the range's end.

#include "ostrel/data/serialization/memory_stream.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace ostrel::fhe {
namespace {

using std::ios_base;

TEST(MemoryStream, ReadsReportTheirPosition) {
    std::vector<uint8_t> bytes(20);
    // Each byte holds its own offset, so a value read back tells where it came from: got[13] must
    // be 13.
    std::iota(bytes.begin(), bytes.end(), 0);
    MemoryIStream in(bytes.data(), bytes.size());
    char got[14];
    in.read(got, 14);
    EXPECT_EQ(in.tellg(), 14);
    EXPECT_EQ(got[13], 13);
    char rest[10];
    in.read(rest, 10);  // only 6 are left: they are delivered, then end of file
    EXPECT_EQ(in.gcount(), 6);
    EXPECT_TRUE(in.eof());
}

class SeekTest : public ::testing::Test {
protected:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(100, 7);
    // The buffer points into bytes and copies nothing. Members are initialized in declaration
    // order, so bytes has to stay declared before it.
    MemoryReadBuffer buffer{bytes.data(), bytes.size()};

    // The result is the new position counted from the start of the range, or -1 when the seek
    // fails.
    std::streamoff seek(std::streamoff off, ios_base::seekdir dir, ios_base::openmode mode = ios_base::in) {
        return buffer.pubseekoff(off, dir, mode);
    }
    // A seek by zero from the current position reports it without moving.
    std::streamoff here() { return seek(0, ios_base::cur); }
};

TEST_F(SeekTest, TargetsWithinTheRangeSucceed) {
    // The calls build on one another: 100, then 100 - 1 = 99, then 99 - 9 = 90. Position 100, one
    // past the last byte, is a valid target.
    EXPECT_EQ(seek(100, ios_base::beg), 100);
    EXPECT_EQ(seek(-1, ios_base::end), 99);
    EXPECT_EQ(seek(-9, ios_base::cur), 90);
    EXPECT_EQ(seek(0, ios_base::end), 100);
    EXPECT_EQ(buffer.pubseekpos(42, ios_base::in), 42);
    EXPECT_EQ(here(), 42);
    EXPECT_EQ(buffer.sgetc(), 7);
}

TEST_F(SeekTest, TargetsOutsideTheRangeOrWithoutInputFail) {
    seek(30, ios_base::beg);
    // From position 30 the relative targets are 30 - 31 = -1 and 30 + 71 = 101, each one step
    // outside 0 to 100. A refused seek must leave the position at 30.
    for (auto [off, dir] : {std::pair{std::streamoff{101}, ios_base::beg},
                            {-1, ios_base::beg},
                            {1, ios_base::end},
                            {-31, ios_base::cur},
                            {71, ios_base::cur}}) {
        EXPECT_EQ(seek(off, dir), -1) << off;
        EXPECT_EQ(here(), 30);
    }
    // 10 is inside the range, so it is the output mode alone that makes these two fail.
    EXPECT_EQ(seek(10, ios_base::beg, ios_base::out), -1);
    EXPECT_EQ(buffer.pubseekpos(10, ios_base::out), -1);
    EXPECT_EQ(here(), 30);
}

TEST(MemoryStream, WritesNeverPassTheRangesEnd) {
    std::vector<uint8_t> bytes(8, 0xEE);
    // The stream is given 6 of the 8 bytes. The last two keep 0xEE unless a write runs past the
    // end.
    MemoryOStream out(bytes.data(), 6);
    const char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    out.write(data, 10);
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace ostrel::fhe
