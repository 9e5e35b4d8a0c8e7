/*
 * Maps libcurl's global set-up result to 0 or 1 and wraps its clean-up.
 */
#include "restclient/restclient.h"

#include <curl/curl.h>

namespace RestClient {

int init()
{
    return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK ? 0 : 1;
}

void disable()
{
    curl_global_cleanup();
}

}  // namespace RestClient
