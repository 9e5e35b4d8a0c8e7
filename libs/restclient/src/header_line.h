#pragma once
// One line of an HTTP answer's head, as the server sent it.

#include <string_view>

#include "restclient/restclient.h"

namespace RestClient {

// A status line ("HTTP/...") starts a new answer and empties `headers` (a
// redirect's headers are not kept); "Name: value" sets that header, both
// sides trimmed of blanks and line ends; anything else is ignored.
void readHeaderLine(std::string_view line, HeaderFields& headers);

}  // namespace RestClient
