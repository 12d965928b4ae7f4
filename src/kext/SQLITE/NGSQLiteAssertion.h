// Contract violations in the SQLite layer. A failed assertion ends the operation by throwing
// NGSQLiteAssertion (an internal-consistency failure) that names the operation, the object,
// the source file and the description. Nothing in the daemon catches it except the bus
// layer, which answers the call that led to it with an error and goes on serving.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

class NGSQLiteAssertion : public std::logic_error {
  public:
    NGSQLiteAssertion(std::string operation, std::string object, std::string file,
                      std::string description);

    const std::string& operation() const { return operation_; }
    const std::string& object() const { return object_; }
    const std::string& file() const { return file_; }
    const std::string& description() const { return description_; }

    // Throws unless condition holds.
    static void check(bool condition, std::string_view operation, std::string_view object,
                      std::string_view file, std::string_view description) {
        if (!condition) {
            fail(operation, object, file, description);
        }
    }
    [[noreturn]] static void fail(std::string_view operation, std::string_view object,
                                  std::string_view file, std::string_view description);

  private:
    std::string operation_;
    std::string object_;
    std::string file_;
    std::string description_;
};
