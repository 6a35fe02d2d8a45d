#pragma once
// Exceptions of the image IO that reach the caller of a load or save.

#include <stdexcept>

// A writer could not produce its file ("Error on creating PNG").
class EInvalidGraphic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
