#pragma once
/// The service operations share the program's Result: a value or the message text for the user.

#include "util/result.hpp"

namespace tarvix_uploader_lib::tarvix_api {

using tarvix_uploader_lib::Done;
using tarvix_uploader_lib::Failure;
using tarvix_uploader_lib::Result;

}  // namespace tarvix_uploader_lib::tarvix_api
