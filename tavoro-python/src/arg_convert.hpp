// Conversions of bound arguments into C++ values. Each returns false with a Python exception set
// when the argument is refused; the interpreter lock is held throughout.
//
// A text is a str or a subclass of it; a flag is a bool; unsigned and signed values are ints (or
// objects with __index__) within 64 bits. A null argument stands for one that was not given.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavoro::python {

// Attaches the note "while processing '{parameter}'" to the exception being raised. When the
// note cannot be attached the exception goes on without it.
void add_argument_note(const char* parameter);

// Raises TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an
// instance of '{expected}'" for None). Returns false.
bool raise_not_instance(PyObject* object, const char* expected);

// The UTF-8 text of a str (a text that cannot be encoded raises the interpreter's error).
[[nodiscard]] bool to_text(PyObject* object, std::string& out);
// None or absent gives nothing; otherwise as to_text.
[[nodiscard]] bool to_optional_text(PyObject* object, std::optional<std::string>& out);
// Absent keeps `out` (the default).
[[nodiscard]] bool to_flag(PyObject* object, bool& out);
[[nodiscard]] bool to_unsigned(PyObject* object, std::uint64_t& out);
[[nodiscard]] bool to_signed(PyObject* object, std::int64_t& out);
[[nodiscard]] bool to_optional_unsigned(PyObject* object, std::optional<std::uint64_t>& out);
// A sequence (not a str, set, dict or generator) of texts, read by iteration.
[[nodiscard]] bool to_text_list(PyObject* object, std::vector<std::string>& out);
// None or absent gives nothing; bytes, bytearray or a sequence of ints 0-255 give the bytes.
[[nodiscard]] bool to_optional_byte_string(PyObject* object,
                                           std::optional<std::vector<std::uint8_t>>& out);
// A text that becomes an operating-system path: a str without NUL.
[[nodiscard]] bool to_path_text(PyObject* object, std::string& out);
// None or absent gives nothing; otherwise as to_path_text.
[[nodiscard]] bool to_optional_path_text(PyObject* object, std::optional<std::string>& out);
// What the interpreter's path protocol makes of `object`, which must be a str; then as
// to_path_text.
[[nodiscard]] bool to_fs_path(PyObject* object, std::string& out);

}  // namespace tavoro::python
