// What the calls send and what their answers must hold: the arguments, the checks of the
// router's and the SDK server's results, and a direct client's own work for a picture answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lanes.h"
#include "world.h"

namespace bench {

std::string routerAnswer(std::string_view result);
std::string sdkAnswer(std::string_view result);
// The same, and the answer must carry the picture.
answerCheck withPicture(answerCheck base);
// What a direct client does with the engine's picture answer to give the router's tool result:
// read the file the answer names and put it, in Base64, into the result's line.
std::string directPicture(std::string_view result);

// {"path": the model}.
std::shared_ptr<const std::string> smallArguments(const world& w);
// The model's path and a note that makes the arguments `size` bytes.
std::shared_ptr<const std::string> bigArguments(const world& w, size_t size);

}  // namespace bench
