// The two roles one executable plays: the parent unpacks and starts the
// child, the child loads the application. Decided once, at the start.
#pragma once

enum class launcher_role { parent, child };
