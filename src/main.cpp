#include "app/config.hpp"
#include "app/run.hpp"

int main() {
    tarvex::app::run(tarvex::app::embedded_config());
}
