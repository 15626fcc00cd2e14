#include "commands.h"
#include "output.h"
#include "text.h"

namespace vantrel_tool {

const char* ErrorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Usage:
            return "usage";
        case ErrorKind::NotFound:
            return "not_found";
        case ErrorKind::NotAFile:
            return "not_a_file";
        case ErrorKind::InvalidFile:
            return "invalid_file";
        case ErrorKind::Unavailable:
            return "unavailable";
        case ErrorKind::InvalidArgument:
            return "invalid_argument";
        case ErrorKind::Io:
            return "io";
        case ErrorKind::FileChanged:
            return "file_changed";
        case ErrorKind::Exists:
            return "exists";
        case ErrorKind::InUse:
            return "in_use";
        case ErrorKind::BadInput:
            return "bad_input";
        case ErrorKind::Memory:
            return "memory";
    }
    return "unknown";
}

namespace {

std::string CommandMember(const std::string& command) {
    return command.empty() ? "null" : JsonString(command);
}

std::string Prefix(const std::string& command) {
    return command.empty() ? "vantrel: " : "vantrel " + command + ": ";
}

}  // namespace

void Reporter::Succeed(const std::string& members) const {
    Print("{{\"ok\":true,\"command\":{}{}}}\n", CommandMember(command_), members);
}

int Reporter::Fail(ErrorKind kind, const std::string& message, const std::string& members) const {
    if (json_) {
        Print("{{\"ok\":false,\"command\":{},\"error\":{{\"kind\":\"{}\",\"message\":{}}}{}}}\n",
              CommandMember(command_), ErrorKindName(kind), JsonString(message), members);
    } else {
        PrintErr("{}{}\n", Prefix(command_), message);
    }
    return kind == ErrorKind::Usage ? ExitUsage : ExitFailure;
}

void Reporter::Warn(const std::string& message) const {
    if (!json_) PrintErr("{}warning: {}\n", Prefix(command_), message);
}

}  // namespace vantrel_tool
