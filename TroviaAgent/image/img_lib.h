// Starting the image library and the formats it reads (img_lib.cpp).
#pragma once

#include <string>
#include <vector>

// Starts the image library once, on the first media request. False when it
// cannot start.
bool TRMediaInit();

// Image file name suffixes (".jpg") per readable format of the library, in
// its loaders' order.
std::vector<std::vector<std::string>> TRImageReaderSuffixes();
