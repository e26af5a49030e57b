// Standard streams over a byte range the caller owns, so that the container code runs over
// memory as over files. Nothing here allocates, grows or frees the range; it must stay valid and
// unchanged while a stream over it exists.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>

namespace ostrel::fhe {

// Get area = the whole range. A read at the end delivers what is left and then reports end of
// file; positions can be queried and set within [0, length].
class MemoryReadBuffer : public std::streambuf {
public:
    MemoryReadBuffer(const uint8_t* first, uint64_t length);

protected:
    // Fails (-1, nothing changed) without the input mode, for an unknown direction, or for a
    // target outside the range; otherwise moves the read position and answers it.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;

private:
    const uint8_t* base_;
    uint64_t length_;
};

// Put area = the whole range. A write past its end stores what fits and puts the stream in its
// bad state; nothing is ever stored beyond the range.
class MemoryWriteBuffer : public std::streambuf {
public:
    MemoryWriteBuffer(uint8_t* first, uint64_t length);
};

class MemoryIStream : public std::istream {
public:
    MemoryIStream(const uint8_t* first, uint64_t length);

private:
    MemoryReadBuffer buffer_;
};

class MemoryOStream : public std::ostream {
public:
    MemoryOStream(uint8_t* first, uint64_t length);

private:
    MemoryWriteBuffer buffer_;
};

}  // namespace ostrel::fhe
