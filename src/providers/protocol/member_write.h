// Whether the record writers of this package leave an empty member out of
// the object they build. Not part of the package's surface.
#pragma once

namespace zolvex::protocol {

// kOmitEmpty leaves out an empty text, a zero, false or an empty list;
// kAlways writes the member whatever it holds.
enum Write { kOmitEmpty, kAlways };

}  // namespace zolvex::protocol
