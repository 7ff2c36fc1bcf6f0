// Paths as text: joining, and the parent and the last element of a path, as
// dirname(1) and basename(1) take them apart. Nothing here asks the file
// system.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::sys {

// `dir` + "/" + `name`, without doubling a trailing slash of `dir`; `name`
// alone when `dir` is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// The directory that holds the last element, trailing slashes ignored: "."
// when there is no slash ("a", ""), "/" when the only slashes lead ("/a",
// "/"), and without the slashes that separated it ("a//b" gives "a").
std::string ParentPath(std::string_view path);

// The last element, trailing slashes ignored ("a/b/" gives "b"); empty for
// "" and "/", which name no element.
std::string_view BaseName(std::string_view path);

}  // namespace kestrel::sys
