#pragma once
#include <string>

namespace tarvex {

// The password of encrypted settings values. It is the first line of
// tarvex::Defaults::bonk_file when that file exists, is a regular file owned
// by root and readable by nobody else; otherwise tarvex::Defaults::bonk, the
// value every existing settings file was encrypted with.
std::string valuePassword();

// The first line of `path` when it is a non-empty regular file owned by root
// and readable by root only; false (and `secret` untouched) otherwise.
bool readKeyFile(const std::string& path, std::string& secret);

}  // namespace tarvex
