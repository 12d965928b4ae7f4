/*
 * Builds an exception that carries one readable sentence for what() and the same four parts as
 * separate fields.
 */
#include "kext/SQLITE/NGSQLiteAssertion.h"

namespace {

std::string message(const std::string& operation, const std::string& object,
                    const std::string& file, const std::string& description) {
    return "Assertion failure in " + operation + " of " + object + ", " + file + ": " + description;
}

}  // namespace

// The base class is initialised before the members, so message reads the four strings while they
// are still whole; only afterwards are they moved into the fields.
NGSQLiteAssertion::NGSQLiteAssertion(std::string operation, std::string object, std::string file,
                                     std::string description)
    : std::logic_error(message(operation, object, file, description)),
      operation_(std::move(operation)),
      object_(std::move(object)),
      file_(std::move(file)),
      description_(std::move(description)) {}

void NGSQLiteAssertion::fail(std::string_view operation, std::string_view object,
                             std::string_view file, std::string_view description) {
    throw NGSQLiteAssertion(std::string(operation), std::string(object), std::string(file),
                            std::string(description));
}
