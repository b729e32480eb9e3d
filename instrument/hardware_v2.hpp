#pragma once

// The instrument backend in one include: constants, enumerations, records,
// errors, number parsing and formatting, and the shared logger.
#include "instrument/constants.hpp"
#include "instrument/enums.hpp"
#include "instrument/errors.hpp"
#include "instrument/formatting.hpp"
#include "instrument/logging.hpp"
#include "instrument/parsing.hpp"
#include "instrument/records.hpp"
