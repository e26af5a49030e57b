/*
 * Stream buffers over a fixed byte range, with the streams that hold them. Each buffer gives the
 * whole range to its base class as get or put area, so the standard library does the copying and
 * only seeking needs code. Both seeks end in seekoff, which checks the target before moving the
 * read position.
 */
#include "ostrel/data/serialization/memory_stream.h"

namespace ostrel::fhe {

namespace {

// The stream buffer interface takes char pointers; the bytes are only ever copied.
char* as_chars(const uint8_t* p) { return reinterpret_cast<char*>(const_cast<uint8_t*>(p)); }

}  // namespace

MemoryReadBuffer::MemoryReadBuffer(const uint8_t* first, uint64_t length) : base_(first), length_(length) {
    setg(as_chars(first), as_chars(first), as_chars(first) + length);
}

MemoryReadBuffer::pos_type MemoryReadBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                     std::ios_base::openmode mode) {
    const pos_type invalid(off_type(-1));
    if (!(mode & std::ios_base::in)) return invalid;
    __int128 from = 0;
    if (direction == std::ios_base::beg)
        from = 0;
    else if (direction == std::ios_base::cur)
        from = gptr() - eback();
    else if (direction == std::ios_base::end)
        from = static_cast<__int128>(length_);
    else
        return invalid;
    // The 128-bit sum cannot wrap: in a range of 100 bytes, -10 from the end gives 90, while an
    // extreme offset stays out of range and is refused.
    const __int128 target = from + offset;
    if (target < 0 || target > static_cast<__int128>(length_)) return invalid;
    setg(as_chars(base_), as_chars(base_) + static_cast<uint64_t>(target), as_chars(base_) + length_);
    return pos_type(static_cast<off_type>(target));
}

MemoryReadBuffer::pos_type MemoryReadBuffer::seekpos(pos_type position, std::ios_base::openmode mode) {
    return seekoff(off_type(position), std::ios_base::beg, mode);
}

MemoryWriteBuffer::MemoryWriteBuffer(uint8_t* first, uint64_t length) {
    setp(as_chars(first), as_chars(first) + length);
}

MemoryIStream::MemoryIStream(const uint8_t* first, uint64_t length) : std::istream(nullptr), buffer_(first, length) {
    // The base is built before buffer_, so it starts without a buffer and in the bad state;
    // attaching the finished buffer clears that state.
    rdbuf(&buffer_);
}

MemoryOStream::MemoryOStream(uint8_t* first, uint64_t length) : std::ostream(nullptr), buffer_(first, length) {
    rdbuf(&buffer_);
}

}  // namespace ostrel::fhe
