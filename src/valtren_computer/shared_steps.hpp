// The few steps that one unit defines and another subsystem's unit uses as well.
#pragma once

#include "call.hpp"

namespace valtren {

// ---- Defined in solving.cpp ----------------------------------------------------------------

// What a diagnostic shows of an argument: its repr(), else its type's name; never an error
// from what the argument does.
Ref shown(const Call& m, PyObject* value);
// An exception's type and message, without the .NET stack trace that its str() carries.
Ref error_message(const Call& m, PyObject* error);
// The model loader notes why the host refused a model file, for the solve that asked.
bool note_load_failure(const Call& m, PyObject* error);

// ---- Defined in setup.cpp ------------------------------------------------------------------

// Shared by setup and the solver runs: the calling thread's CurrentCulture and
// CurrentUICulture become `_CultureInfo_`.
bool use_module_culture(const Call& m);

// ---- Defined in utilities.cpp --------------------------------------------------------------

// Shared by solving and utilities: os.path.join(tempfile.gettempdir(), str(uuid.uuid4())).
Ref unique_temp_path(const Call& m);

// ---- Defined in call_context.cpp -----------------------------------------------------------

// Shared by models and solving: the solver input file of model `studyname` in `directory`,
// its own <studyname>.fre when that exists, else the directory's shared "conception.fre".
Ref solver_input_file(const Call& m, PyObject* directory, PyObject* studyname);

}  // namespace valtren
