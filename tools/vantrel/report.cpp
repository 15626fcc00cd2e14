/*
 * Reports how a command ended, as a JSON object for programs or as a line of text for people, and
 * maps a failure's kind to the exit code. Failures and warnings choose between the two by the
 * reporter's JSON setting. Success does not look at it: it prints the object regardless, so a
 * command asks json() first and prints its own text otherwise.
 */
#include "commands.h"
#include "output.h"
#include "text.h"

namespace vantrel_tool {

// These strings are the "kind" of a JSON error, so changing one changes the output that scripts
// read.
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

std::string Prefix(const std::string& command) {
    return command.empty() ? "vantrel: " : "vantrel " + command + ": ";
}

Json Head(const std::string& command, bool ok) {
    Json head = {{"ok", ok}, {"command", nullptr}};
    if (!command.empty()) head["command"] = command;
    return head;
}

// Members are added after the head and replace a head entry of the same name. Each JSON tree is
// dropped as soon as its content has moved on, so a large result is not held as both tree and text
// while it is written.
void PrintObject(Json object, Json members) {
    for (auto& [name, value] : members.items()) object[name] = std::move(value);
    members = nullptr;
    std::string text = JsonText(object);
    object = nullptr;
    text += '\n';
    sys::WriteOut(text);
}

}  // namespace

void Reporter::Succeed(Json members) const {
    PrintObject(Head(command_, true), std::move(members));
}

// The members appear only in the JSON form; the text form shows just the message.
int Reporter::Fail(ErrorKind kind, const std::string& message, const Json& members) const {
    if (json_) {
        Json head = Head(command_, false);
        head["error"] = {{"kind", ErrorKindName(kind)}, {"message", message}};
        PrintObject(std::move(head), members);
    } else {
        // Names and paths in a message may come from files: nothing in it steers a terminal.
        PrintErr("{}{}\n", Prefix(command_), Printable(message));
    }
    return kind == ErrorKind::Usage ? ExitUsage : ExitFailure;
}

void Reporter::Warn(const std::string& message) const {
    if (!json_) PrintErr("{}warning: {}\n", Prefix(command_), Printable(message));
}

}  // namespace vantrel_tool
