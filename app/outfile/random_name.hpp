// Inside the package: the random part of the hidden names made beside a target.
#pragma once

#include <string>

namespace outfile {

// Eight random characters of [0-9a-z].
std::string RandomSuffix();

}  // namespace outfile
