#include "sidecar.h"

#include <fmt/format.h>

#include "json_value.h"
#include "tag_names.h"
#include "text.h"

namespace vantrel_tool {

std::string EncodeMeta(const IndexMeta& meta) {
    const std::string tags = meta.named ? JsonStrings(meta.tags) : "null";
    const std::string keys =
        meta.keyFormat == KeyFormat::None ? "null" : JsonString(KeyFormatName(meta.keyFormat));
    std::string out = fmt::format("{{\"tags\":{},\"key_format\":{}", tags, keys);
    if (meta.hasRecordCount) out += fmt::format(",\"record_count\":{}", meta.recordCount);
    return out + "}\n";
}

bool DecodeMeta(const std::string& text, IndexMeta* meta, std::string* error) {
    Json doc;
    std::string why;
    if (!ParseJson(text, &doc, &why)) {
        *error = "not JSON: " + why;
        return false;
    }
    if (doc.kind != Json::Kind::Object) {
        *error = "not a JSON object";
        return false;
    }
    IndexMeta m;
    if (const Json* tags = doc.Find("tags"); tags != nullptr && !tags->IsNull()) {
        if (tags->kind != Json::Kind::Array) {
            *error = "\"tags\" is not a list of names";
            return false;
        }
        if (tags->items.size() > MaxTagNames) {
            *error = fmt::format("\"tags\" has {} names; a file has at most {}", tags->items.size(),
                                 MaxTagNames);
            return false;
        }
        TagNames names;
        for (const Json& item : tags->items) {
            if (item.kind != Json::Kind::String || !CheckTagName(item.text, &why)) {
                *error = item.kind == Json::Kind::String ? "\"tags\": " + why
                                                         : "\"tags\" holds something not a name";
                return false;
            }
            if (names.Find(item.text) >= 0) {
                *error = fmt::format("\"tags\" names two bits {}", JsonString(item.text));
                return false;
            }
            names.Add(item.text);
        }
        m.named = true;
        m.tags = names.names();
    }
    if (const Json* keys = doc.Find("key_format"); keys != nullptr && !keys->IsNull()) {
        if (keys->kind != Json::Kind::String || !ParseKeyFormat(keys->text, &m.keyFormat)) {
            *error = "\"key_format\" is none of text, u64, uuid, hex";
            return false;
        }
    }
    if (const Json* count = doc.Find("record_count"); count != nullptr && !count->IsNull()) {
        if (count->kind != Json::Kind::Number ||
            count->text.find_first_not_of("0123456789") != std::string::npos ||
            count->text.size() > 19) {
            *error = "\"record_count\" is not a whole number";
            return false;
        }
        m.hasRecordCount = true;
        m.recordCount = std::stoull(count->text);
    }
    *meta = std::move(m);
    return true;
}

}  // namespace vantrel_tool
