#include "sidecar.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tag_names.h"
#include "text.h"

namespace vantrel_tool {

using SidecarJson = nlohmann::ordered_json;

std::string EncodeMeta(const IndexMeta& meta) {
    SidecarJson doc = {{"tags", nullptr}, {"key_format", nullptr}};
    if (meta.named) doc["tags"] = meta.tags;
    if (meta.keyFormat != KeyFormat::None) doc["key_format"] = KeyFormatName(meta.keyFormat);
    if (meta.hasRecordCount) doc["record_count"] = meta.recordCount;
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool DecodeMeta(const std::string& text, IndexMeta* meta, std::string* error) {
    SidecarJson doc;
    try {
        doc = SidecarJson::parse(text);
    } catch (const SidecarJson::parse_error& e) {
        *error = fmt::format("not JSON (at byte {})", e.byte);
        return false;
    }
    if (!doc.is_object()) {
        *error = "not a JSON object";
        return false;
    }
    IndexMeta m;
    std::string why;
    if (const auto tags = doc.find("tags"); tags != doc.end() && !tags->is_null()) {
        if (!tags->is_array()) {
            *error = "'tags' is not a list of names";
            return false;
        }
        if (tags->size() > MaxTagNames) {
            *error = fmt::format("'tags' has {} names; a file has at most {}", tags->size(),
                                 MaxTagNames);
            return false;
        }
        TagNames names;
        for (const SidecarJson& item : *tags) {
            if (!item.is_string()) {
                *error = "'tags' holds something not a name";
                return false;
            }
            const std::string& name = item.get_ref<const std::string&>();
            if (!CheckTagName(name, &why)) {
                *error = "'tags': " + why;
                return false;
            }
            if (names.Find(name) >= 0) {
                *error = fmt::format("'tags' names two bits {}", Quoted(name));
                return false;
            }
            names.Add(name);
        }
        m.named = true;
        m.tags = names.names();
    }
    if (const auto keys = doc.find("key_format"); keys != doc.end() && !keys->is_null()) {
        if (!keys->is_string() ||
            !ParseKeyFormat(keys->get_ref<const std::string&>(), &m.keyFormat)) {
            *error = "'key_format' is none of text, u64, uuid, hex";
            return false;
        }
    }
    if (const auto count = doc.find("record_count"); count != doc.end() && !count->is_null()) {
        if (!count->is_number_unsigned()) {
            *error = "'record_count' is not a whole number";
            return false;
        }
        m.hasRecordCount = true;
        m.recordCount = count->get<std::uint64_t>();
    }
    *meta = std::move(m);
    return true;
}

}  // namespace vantrel_tool
