/*
 * Supplies the one shared error for missing content.
 */
#include "compiler/source.h"

namespace ozt::compiler {

const Error& ErrContentNotFound() {
  // Built on first use, once even when threads race.
  static const Error err = NewError("content source file not found");
  return err;
}

}  // namespace ozt::compiler
