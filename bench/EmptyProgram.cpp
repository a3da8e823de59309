// An empty C++ program: starting a process that loads the C++ standard
// library and does nothing, the floor the tool's start-up is measured against.
#include <string>

int main(int argc, char**) {
    std::string nothing(static_cast<std::size_t>(argc - 1), ' ');
    return static_cast<int>(nothing.size());
}
