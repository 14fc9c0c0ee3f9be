// The HTTP server module carried inside the program (http_server_backend.hpp):
// loaded on first use from its embedded bytes, through an anonymous memory
// file, so Vesk stays one program file. Safe on every thread.
#pragma once

#include "vesk/http/http_server_backend.hpp"

namespace vesk::http {

// The module's server factory. A module that cannot be loaded (its HTTP
// library missing) throws app::AppException naming what to install.
backend::CreateServer httpServerFactory();

}  // namespace vesk::http
