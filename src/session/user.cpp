#include "session/user.h"

namespace nimbo {

Result<> CheckLogin() { return Fail("Please login first. Run \"nimbo login\"."); }

}  // namespace nimbo
