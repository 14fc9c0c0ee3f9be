// The two programming-error kinds that value types raise when a broken
// invariant reaches them, plus the internal state error. Users never see these
// as such: services turn them into AppError, the runner into INTERNAL_ERROR.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::support {

// A value that breaks a type's rule; the message is the type's fixed sentence.
class InvalidArgument : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A required value that is absent; the message is the field's name ("root").
class MissingValue : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// An operation called in a state that does not allow it.
class IllegalState : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// An input/output failure of our own (file, socket, process).
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class T>
const T& requireValue(const std::optional<T>& value, const char* field) {
    if (!value) throw MissingValue(field);
    return *value;
}

}  // namespace vesk::support
