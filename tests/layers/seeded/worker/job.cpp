#include <QGuiApplication>

#include "qtadapters/image.cpp"
