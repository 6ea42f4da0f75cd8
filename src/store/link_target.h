// The file behind the data file's path when that path is a symbolic link,
// as dotfile managers install it.
#pragma once

#include <string>

#include "result.h"

namespace store {

// path itself when it is no symbolic link (or does not exist); otherwise the
// file the link, or chain of links, ends at, which need not exist yet. A
// relative link is read from the directory the link is in. A link is
// followed only when it belongs to the account or to root, the rule the
// kernel applies in sticky directories, so that no other account can point
// a save at one of the account's files. Errors name path.
Result<std::string> linkTarget(const std::string& path);

}  // namespace store
