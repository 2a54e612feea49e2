// How the router replaces the files of other programs that it edits (AI apps' settings files,
// its own signature, the installer's answers): each keeps its permission bits, its owner and its
// group, a link keeps leading to it, and nothing but a regular file is ever replaced.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/atomic_write.h"

namespace tovra {

// Replaces the file at path with data, as writeFileAtomic does with keepMode, keepOwner,
// followLinks and onlyRegular; a new file gets 0600.
Error writeAtomic(std::string_view path, std::string_view data);

// The same, with `stillCurrent` asked just before the rename (see atomicWrite::stillCurrent), and
// `ownerNote` (when given) told when the file could not keep its owner or group.
Error writeAtomic(std::string_view path, std::string_view data, const std::function<Error()>& stillCurrent,
                  std::string* ownerNote = nullptr);

}  // namespace tovra
