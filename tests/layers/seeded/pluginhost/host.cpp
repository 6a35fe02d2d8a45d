#include "platform/clock.h"
// Seeded: a project header in angle brackets, of a folder above.
#include <imageio/viruzivio.h>
// Seeded: Qt in quotes, outside the tree.
#include "QString"
