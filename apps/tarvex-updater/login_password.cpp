/*
 * Gives the key file's content when it can be read, else a built-in default.
 */
#include "login_password.h"

#include "tarvex/value_password.h"

namespace {
const char* const kDefaultLoginPassword = "73925846";
}

std::string loginPassword()
{
    std::string password;
    if (tarvex::readKeyFile(kLoginPasswordFile, password))
        return password;
    return kDefaultLoginPassword;
}
