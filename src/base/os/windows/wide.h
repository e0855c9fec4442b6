// Windows only: UTF-8 text and paths in the UTF-16 form the system's wide calls take.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace et {

// Invalid input gives U+FFFD in place of each bad sequence.
std::wstring WidenUtf8(std::string_view s);
std::string NarrowUtf16(std::wstring_view s);

// `path` ("/" or "\" separated, relative to the working folder or absolute) made absolute in
// the system's long form ("\\?\C:\...", "\\?\UNC\server\share\..."), to which no length limit
// applies; "." and ".." are resolved as text.
std::wstring LongPath(std::string_view path);

// `path` in the form the system's native calls take ("\??\C:\..."), absolute.
std::wstring NtPath(std::string_view path);

}  // namespace et
