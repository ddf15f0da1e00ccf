// The frame writer's write pattern and the frame reader's handling of both
// frame forms, split delivery and cut-off input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hprose/socket_common.h"

namespace hprose {
namespace {

// Keeps each Write as an entry of its own, so that the tests can see where the writer split the
// frame.
class RecordingWriter : public ByteWriter {
 public:
  utils::Status Write(const char* d, size_t n) override {
    writes.emplace_back(d, n);
    return {};
  }
  std::vector<std::string> writes;
};

// Delivers at most `chunk` bytes per read, like a socket with split segments.
class ChunkReader : public ByteReader {
 public:
  // `chunk` must be above 0; with 0 the read loop would never advance.
  ChunkReader(std::string in, size_t chunk) : in_(std::move(in)), chunk_(chunk) {}
  utils::Status ReadFull(char* d, size_t n) override {
    for (size_t done = 0; done < n;) {
      // Plain "EOF" means the input ended before the first byte of this read. A read of 0 bytes
      // succeeds even at the end, as an empty body needs.
      if (pos_ == in_.size()) return utils::Status::Error(done == 0 ? "EOF" : "unexpected EOF");
      // With a chunk of 3, a read of 8 bytes is filled in steps of 3, 3 and 2.
      size_t k = std::min({chunk_, n - done, in_.size() - pos_});
      std::copy_n(in_.data() + pos_, k, d + done);
      pos_ += k;
      done += k;
    }
    return {};
  }

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(FrameWriter, BodiesUpTo1400BytesGoInOneWriteLongerInTwo) {
  struct Case {
    size_t body;
    std::vector<size_t> writes;
  };
  // Sizes include the 8-byte header. A body of 1400 gives one write of 1408; 1401 gives 1409
  // bytes, split into 1024 (header and 1016 body bytes) and 385.
  const Case cases[] = {
      {0, {8}},         {504, {512}},          {505, {513}},          {1016, {1024}},
      {1017, {1025}},   {1400, {1408}},        {1401, {1024, 385}},   {5000, {1024, 3984}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Packet p{true, 0x01020304, std::string(c.body, 'x')};
    // A changing pattern exposes swapped or repeated pieces, which a body of equal bytes would
    // hide.
    for (size_t i = 0; i < c.body; ++i) p.body[i] = static_cast<char>('a' + i % 26);
    RecordingWriter w;
    ASSERT_TRUE(SendData(w, p).ok());
    std::vector<size_t> sizes;
    std::string all;
    for (const auto& s : w.writes) {
      sizes.push_back(s.size());
      all += s;
    }
    EXPECT_EQ(sizes, c.writes);
    // The top bit marks the full-duplex form and the rest is the body length, high byte first:
    // 1401 is 0x579, so the word is 0x80000579.
    uint32_t word = static_cast<uint32_t>(c.body) | 0x80000000u;
    std::string header = {static_cast<char>(word >> 24), static_cast<char>(word >> 16), static_cast<char>(word >> 8),
                          static_cast<char>(word), 1, 2, 3, 4};
    EXPECT_EQ(all, header + p.body);
  }
}

TEST(FrameWriter, StopsAtTheFirstFailedWrite) {
  class FailingWriter : public ByteWriter {
   public:
    utils::Status Write(const char*, size_t) override {
      ++calls;
      return utils::Status::Error("write tcp 127.0.0.1:1: broken pipe");
    }
    int calls = 0;
  } w;
  // 3000 bytes need two writes, so a call count of 1 shows that the second was not tried.
  Packet p{true, 1, std::string(3000, 'x')};
  EXPECT_EQ(SendData(w, p).message(), "write tcp 127.0.0.1:1: broken pipe");
  EXPECT_EQ(w.calls, 1);
}

TEST(FrameReader, ReadsBothFormsFromSplitDelivery) {
  std::string stream = std::string("\x80\x00\x00\x00\x00\x00\x00\x09", 8)      // id 9, empty body
                       + std::string("\x80\x00\x00\x03\xff\xff\xff\xfe", 8) + "abc"  // id 4294967294
                       + std::string("\x00\x00\x00\x02", 4) + "hi";                 // short form
  // The stream is 25 bytes long: the small chunks cut through headers, and 100 offers everything
  // at once.
  for (size_t chunk : {1, 3, 7, 100}) {
    SCOPED_TRACE(chunk);
    ChunkReader r(stream, chunk);
    Packet p;
    ASSERT_TRUE(RecvData(r, p).ok());
    EXPECT_TRUE(p.full_duplex);
    EXPECT_EQ(p.id, 9u);
    EXPECT_EQ(p.body, "");
    ASSERT_TRUE(RecvData(r, p).ok());
    EXPECT_EQ(p.id, 4294967294u);
    EXPECT_EQ(p.body, "abc");
    ASSERT_TRUE(RecvData(r, p).ok());
    // The same Packet is reused, so the short form has to clear the flag left by the frame before.
    EXPECT_FALSE(p.full_duplex);
    EXPECT_EQ(p.body, "hi");
    EXPECT_EQ(RecvData(r, p).message(), "EOF");
  }
}

TEST(FrameReader, EachBodyIsABufferOfItsOwn) {
  ChunkReader r(std::string("\x80\x00\x00\x01\x00\x00\x00\x01", 8) + "a" +
                    std::string("\x80\x00\x00\x01\x00\x00\x00\x02", 8) + "b",
                64);
  Packet p;
  ASSERT_TRUE(RecvData(r, p).ok());
  // Moving the body out takes its buffer along; the next receive must leave that text alone.
  std::string first = std::move(p.body);
  ASSERT_TRUE(RecvData(r, p).ok());
  EXPECT_EQ(first, "a");
  EXPECT_EQ(p.body, "b");
}

TEST(FrameReader, CutOffFramesAreErrorsWithoutHugeAllocations) {
  // A length word claiming 2 GiB followed by a few bytes: the reader fails at
  // the end of input instead of reserving the claimed size up front.
  ChunkReader r(std::string("\xff\xff\xff\xff\x00\x00\x00\x01", 8) + "abc", 1 << 20);
  Packet p;
  EXPECT_FALSE(RecvData(r, p).ok());
  EXPECT_LE(p.body.capacity(), size_t{2} << 20);

  // The cuts fall inside the length word, inside the id, and after 2 of 5 body bytes.
  for (std::string cut : {std::string("\x80\x00", 2), std::string("\x80\x00\x00\x05\x00\x00", 6),
                          std::string("\x80\x00\x00\x05\x00\x00\x00\x01" "ab", 10)}) {
    ChunkReader c(cut, 4);
    EXPECT_FALSE(RecvData(c, p).ok());
  }
}

}  // namespace
}  // namespace hprose
