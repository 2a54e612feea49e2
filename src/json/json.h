// The JSON room's front door, for code that reads and writes JSON alike: values, the reader,
// the scanner that splits objects without building values, and the writer.
#pragma once

#include "json/parse.h"
#include "json/scan.h"
#include "json/value.h"
#include "json/write.h"
