// The parsers of the tests' JSON, compiled once rather than in every test file that reads
// JSON (3 to 4 s of CPU each, three times that under the sanitizers).
#include "json.h"

#include "own_data_support.h"

namespace vantrel_tool_test {

Json ParseJson(const std::string& text) {
    return Json::parse(text);
}

nlohmann::json Parsed(const std::string& text) {
    return nlohmann::json::parse(text);
}

}  // namespace vantrel_tool_test
