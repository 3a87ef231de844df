#pragma once

namespace tarvex::platform {

// The project's version, from the build's project(VERSION): the program, its shell, the
// package and its metadata all show this one.
extern const char project_version[];

} // namespace tarvex::platform
