#include <json/json.hpp>
