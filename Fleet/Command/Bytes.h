// Bounds-checked little-endian reads from bytes that came from outside (a
// variable, a disk, an image file): every parser reads through these, so a
// short or lying input is a parse failure, never a read past its end.
#ifndef FLEET_BYTES_H_
#define FLEET_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class ByteReader {
public:
  ByteReader (const uint8_t *Data, size_t Size) : mData (Data), mSize (Size) {}
  explicit ByteReader (const Bytes &Data) : mData (Data.data ()), mSize (Data.size ()) {}

  // Whether [Offset, Offset + Count) lies inside, without overflow.
  bool Has (size_t Offset, size_t Count) const { return Offset <= mSize && Count <= mSize - Offset; }

  bool Read8 (size_t Offset, uint8_t &Value) const { return ReadLe (Offset, 1, Value); }
  bool Read16 (size_t Offset, uint16_t &Value) const { return ReadLe (Offset, 2, Value); }
  bool Read32 (size_t Offset, uint32_t &Value) const { return ReadLe (Offset, 4, Value); }
  bool Read64 (size_t Offset, uint64_t &Value) const { return ReadLe (Offset, 8, Value); }

private:
  template <typename T>
  bool ReadLe (size_t Offset, size_t Count, T &Value) const
  {
    if (!Has (Offset, Count)) {
      return false;
    }

    Value = 0;
    for (size_t Index = Count; Index-- > 0;) {
      Value = static_cast<T> ((Value << 8) | mData[Offset + Index]);
    }

    return true;
  }

  const uint8_t  *mData;
  size_t         mSize;
};

inline void
AppendLe (Bytes &Out, uint64_t Value, size_t Count)
{
  for (size_t Index = 0; Index < Count; Index++) {
    Out.push_back (static_cast<uint8_t> (Value >> (8 * Index)));
  }
}

// Value as Digits hex digits (more if it needs them), for names and lines:
// capitals as the firmware names entries, or small letters.
inline std::string
HexDigits (uint64_t Value, unsigned Digits, bool Small = false)
{
  const char   *Set = Small ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string  Text;

  do {
    Text.insert (Text.begin (), Set[Value & 0xF]);
    Value >>= 4;
  } while (Value != 0 || Text.size () < Digits);

  return Text;
}

// ASCII text as UCS-2, with or without its terminator; the command's own
// names and paths are ASCII.
inline Bytes
Ucs2 (const std::string &Ascii, bool Terminated)
{
  Bytes  Out;

  for (char Character : Ascii) {
    AppendLe (Out, static_cast<uint8_t> (Character), 2);
  }

  if (Terminated) {
    AppendLe (Out, 0, 2);
  }

  return Out;
}

#endif
