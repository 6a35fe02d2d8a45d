#include "qtadapters/image.cpp"
