// The shipped executable: its compiled-in settings, the command-line answers, then the application.

#include "app/command_line.hpp"
#include "app/config.hpp"
#include "app/run.hpp"

int main(int argc, char** argv) {
    const auto& config = tarvex::app::embedded_config();
    if (auto status = tarvex::app::answer_command_line(config, argc, argv))
        return *status;
    tarvex::app::run(config, argc, argv);
}
