// quandrel-gui: the desktop viewer.
#include "startup.hpp"

int main(int argc, char** argv) { return quandrel::app::run(argc, argv); }
