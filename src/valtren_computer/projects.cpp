// Projects and studies: project folders, projects with a first study, and a project's studies.
#include "call.hpp"
#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace valtren {

namespace {

constexpr const char* kRootReason = "it is the root of the file system";

Failed refuse_removal(const Call& m, PyObject* directory, const char* reason) {
    Ref message = format("Refusing to delete '%S': %s.", directory, reason);
    if (!message) return failed;
    return m.raise(Name::EnvironmentError, message.ptr());
}

// shutil.rmtree's own words for a link, which the refusal here repeats.
constexpr const char* kLinkRefusal = "Cannot call rmtree on a symbolic link";

Failed refuse_link(const Call& m, PyObject* directory) {
    Ref message = format("%s: '%S'", kLinkRefusal, directory);
    if (!message) return failed;
    return m.raise(Name::EnvironmentError, message.ptr());
}

// Whether `failure` is rmtree refusing `name` itself as a link: the directory became one
// after the check. (A link met deeper down stays a failure of the removal.)
Truth is_link_refusal(const Call& m, PyObject* failure, PyObject* name) {
    if (!PyErr_GivenExceptionMatches(failure, PyExc_OSError)) return false;
    Ref arguments = m.attr(failure, Name::args);
    if (!arguments) return failed;
    Ref words = format("%s", kLinkRefusal);
    if (!words) return failed;
    Ref expected = tuple({words.ptr()});
    if (!expected) return failed;
    Truth refusal = equals(arguments.ptr(), expected.ptr());
    if (!refusal || !*refusal) return refusal;
    Ref filename = steal(PyObject_GetAttrString(failure, "filename"));
    if (!filename) return failed;
    return equals(filename.ptr(), name);
}

// Whether `name`, a last component, is one the OS resolves through its parent ("", ".",
// ".."): then the whole path is resolved, and the result ends with a plain name.
Truth names_through_parent(const Call& m, PyObject* name) {
    Ref curdir = format(".");
    if (!curdir) return failed;
    Ref pardir = format("..");
    if (!pardir) return failed;
    Ref names = tuple({m.name(Name::empty), curdir.ptr(), pardir.ptr()});
    if (!names) return failed;
    return contains(names.ptr(), name);
}

// `path` without the separators that end it: "link/" names the link's target for lstat,
// yet rmtree would then empty that target.
Ref without_trailing_separators(const Call& m, PyObject* path) {
    Ref os = m.global(Name::os);
    if (!os) return failed;
    Ref separators = m.attr(os.ptr(), Name::sep);
    if (!separators) return failed;
    Ref altsep = m.attr(os.ptr(), Name::altsep);
    Truth has_altsep = truthy(altsep);
    if (!has_altsep) return failed;
    if (*has_altsep) {
        separators = concat(separators.ptr(), altsep.ptr());
        if (!separators) return failed;
    }
    return m.method(path, Name::rstrip, separators);
}

// `named` with its parent free of symbolic links and its last component left as it is,
// unless that component is resolved through the parent anyway.
Ref with_parent_resolved(const Call& m, PyObject* named) {
    Ref last = m.os_path(Name::basename, named);
    if (!last) return failed;
    Truth through_parent = names_through_parent(m, last.ptr());
    if (!through_parent) return failed;
    if (*through_parent) return m.os_path(Name::realpath, named);
    Ref parent = m.os_path(Name::dirname, named);
    if (!parent) return failed;
    Ref real_parent = m.os_path(Name::realpath, parent);
    if (!real_parent) return failed;
    return m.os_path(Name::join, real_parent, last);
}

// Whether the absolute path `target` is its own parent.
Truth is_root(const Call& m, PyObject* target) {
    Ref parent = m.os_path(Name::dirname, target);
    if (!parent) return failed;
    return equals(parent.ptr(), target);
}

// Whether the working directory is `target` or lies inside it. A working directory that
// no longer exists is held by no directory.
Truth holds_working_directory(const Call& m, PyObject* target) {
    Ref here;
    bool known = false;
    bool handled = m.swallow_exceptions(
        [&]() -> bool {
            Ref cwd = m.os(Name::getcwd);
            if (!cwd) return failed;
            Ref real = m.os_path(Name::realpath, cwd);
            if (!real) return failed;
            here = m.os_path(Name::normcase, real);
            return static_cast<bool>(here);
        },
        &known);
    if (!handled) return failed;
    if (!known) return false;
    Ref compared = m.os_path(Name::normcase, target);
    if (!compared) return failed;
    Truth same = equals(here.ptr(), compared.ptr());
    if (!same || *same) return same;
    Ref prefix = m.os_path(Name::join, compared, m.name(Name::empty));
    if (!prefix) return failed;
    return truthy(m.method(here.ptr(), Name::startswith, prefix));
}

// The absolute path of the existing directory `directory`, its parent free of symbolic
// links; raises OSError for one that must not be deleted. The last component is left as
// it is: resolving it would hand rmtree the target of a link that replaced the directory
// after the check, so rmtree is the one to look at it, when it opens it.
Ref resolved_directory(const Call& m, PyObject* directory) {
    Ref path = m.os(Name::fsdecode, directory);
    if (!path) return failed;
    Ref named = without_trailing_separators(m, path.ptr());
    Truth nonempty = truthy(named);
    if (!nonempty) return failed;
    if (!*nonempty) return refuse_removal(m, directory, kRootReason);
    for (Name test : {Name::islink, Name::isjunction}) {
        Truth link = truthy(m.os_path(test, named));
        if (!link) return failed;
        if (*link) return refuse_link(m, directory);
    }
    Ref target = with_parent_resolved(m, named.ptr());
    if (!target) return failed;
    Truth root = is_root(m, target.ptr());
    if (!root) return failed;
    if (*root) return refuse_removal(m, directory, kRootReason);
    // A relative path that names where the process stands (".", "..", "sub/..") is most
    // likely a slip; an absolute one is meant, and the process leaves for the parent first,
    // as it does after every removal (removeProject, then removeProjectFolder of the
    // folder that held it, is a plain clean-up).
    Truth absolute = truthy(m.os_path(Name::isabs, path));
    if (!absolute) return failed;
    if (*absolute) return target;
    Truth held = holds_working_directory(m, target.ptr());
    if (!held) return failed;
    if (*held) {
        return refuse_removal(m, directory,
                              "it holds the current working directory (name it by an absolute path to delete it)");
    }
    return target;
}

// rmtree(name) from the parent of `target`, whose last component `name` is: a parent
// swapped for a link from then on is not followed, and rmtree refuses a last component
// that has become one (on Linux at the moment it opens it).
bool remove_from_parent(const Call& m, PyObject* target, PyObject* name) {
    Ref parentDirectory = m.os_path(Name::dirname, target);
    if (!parentDirectory) return failed;
    if (!m.os(Name::chdir, parentDirectory)) return failed;
    Ref shutil = m.global(Name::shutil);
    if (!shutil) return failed;
    return static_cast<bool>(m.method(shutil.ptr(), Name::rmtree, name));
}

// Deletes the directory that the OS names by `directory`, and nothing else, leaving the
// working directory at its parent. The path is resolved as the OS resolves it (a symbolic
// link, then "..", not "..", then the link), so "link/.." names the parent of the link's
// target. A final component that is a symbolic link is refused as shutil.rmtree refuses
// it, and so are the root and a relative path to a directory holding the working directory.
PyObject* remove_directory_tree(const Call& m, PyObject* directory) {
    if (!m.guard()) return failed;
    Truth exists = m.path_exists(directory);
    if (!exists) return failed;
    if (!*exists) return give(none());
    Truth is_directory = truthy(m.os_path(Name::isdir, directory));
    if (!is_directory) return failed;
    if (!*is_directory) return give(none());
    Ref target = resolved_directory(m, directory);
    if (!target) return failed;
    Ref name = m.os_path(Name::basename, target);
    if (!name) return failed;
    bool removed = false;
    Ref failure;
    bool handled =
        m.swallow_exceptions([&] { return remove_from_parent(m, target.ptr(), name.ptr()); }, &removed, &failure);
    if (!handled) return failed;
    if (!removed) {
        Truth link = is_link_refusal(m, failure.ptr(), name.ptr());
        if (!link) return failed;
        if (*link) return refuse_link(m, directory);
    }
    bool logged = removed ? m.log(Logger::projects, 10, "removed %R", target.ptr())
                          : m.log(Logger::projects, 30, "could not remove %R: %S", target.ptr(), failure.ptr());
    if (!logged) return failed;
    return give(none());
}

// (size - extent) / 2: where an area of that extent starts when centred on the screen.
Ref centred(PyObject* size, long extent) {
    Ref amount = steal(PyLong_FromLong(extent));
    if (!amount) return failed;
    Ref two = steal(PyLong_FromLong(2));
    if (!two) return failed;
    Ref difference = steal(PyNumber_Subtract(size, amount.ptr()));
    if (!difference) return failed;
    return steal(PyNumber_TrueDivide(difference.ptr(), two.ptr()));
}

// Point((screenWidth - 300) / 2, (screenheight - 400) / 2)
Ref position_on_screen(const Call& m, PyObject* Point, PyObject* screenWidth, PyObject* screenheight) {
    Ref x = centred(screenWidth, 300);
    if (!x) return failed;
    Ref y = centred(screenheight, 400);
    if (!y) return failed;
    return m.invoke(Point, x, y);
}

// <projectDirectory>/<last component without extension>.project
Ref project_file(const Call& m, PyObject* projectDirectory) {
    Ref stem = m.stem(projectDirectory);
    if (!stem) return failed;
    Ref name = concat(stem.ptr(), m.name(Name::dot_project));
    if (!name) return failed;
    return m.os_path(Name::join, projectDirectory, name);
}

Ref host_edition(const Call& m, Name edition) {
    if (!m.load_dll(Name::Valtren_SDK_dll)) return failed;
    Ref ValtrenModule = m.import_from(Name::Valtren_SDK, Name::ValtrenModule);
    if (!ValtrenModule) return failed;
    return m.attr(ValtrenModule.ptr(), edition);
}

// The edition-bound wrappers: the guard on the edition's flag, then
// `target(arguments..., ValtrenModule.<edition>)` with the host's enumeration.
template <class... Arguments>
PyObject* for_edition(const Call& m, Name flag, Name edition, Name target, Arguments... arguments) {
    if (!m.guard(flag)) return failed;
    Ref member = host_edition(m, edition);
    if (!member) return failed;
    return give(m.call_global(target, arguments..., member));
}

// The project library loaded, then the two types a new project or study is made with.
bool load_project_types(const Call& m, Ref& ProjectViewModel, Ref& Point) {
    if (!m.load_dll(Name::Valtren_Tubrix_Project_dll)) return failed;
    ProjectViewModel = m.import_from(Name::Valtren_Tubrix_Project, Name::ProjectViewModel);
    if (!ProjectViewModel) return failed;
    Point = m.import_from(Name::System_Windows, Name::Point);
    return static_cast<bool>(Point);
}

// The project's file, checked as the host takes it; None when the project has no file.
Ref existing_project_file(const Call& m, PyObject* projectDirectory) {
    Ref projectFilename = project_file(m, projectDirectory);
    if (!projectFilename) return failed;
    Truth exists = m.path_exists(projectFilename.ptr());
    if (!exists) return failed;
    if (!*exists) return none();
    if (!m.check_host_text(projectFilename.ptr(), "project file (from argument 'projectDirectory')")) return failed;
    return projectFilename;
}

// A new view model, filled from `projectFilename` by the host.
Ref opened_project(const Call& m, PyObject* ProjectViewModel, PyObject* projectFilename) {
    Ref projectViewModel = m.invoke(ProjectViewModel, Py_None);
    if (!projectViewModel) return failed;
    if (!m.method(projectViewModel.ptr(), Name::LoadFromFile, projectFilename)) return failed;
    return projectViewModel;
}

// A view model loaded from the project's file; None when the project has no file.
Ref load_project(const Call& m, PyObject* projectDirectory) {
    Ref ProjectViewModel = m.import_from(Name::Valtren_Tubrix_Project, Name::ProjectViewModel);
    if (!ProjectViewModel) return failed;
    Ref projectFilename = existing_project_file(m, projectDirectory);
    if (!projectFilename) return failed;
    if (projectFilename.is_none()) return projectFilename;
    return opened_project(m, ProjectViewModel.ptr(), projectFilename.ptr());
}

// projectViewModel.GetStudy(studyName) != None
Truth has_study(const Call& m, PyObject* projectViewModel, PyObject* studyName) {
    Ref study = m.method(projectViewModel, Name::GetStudy, studyName);
    if (!study) return failed;
    return not_equals(study.ptr(), Py_None);
}

// The opening of an edit of one study: the project loaded from its file when it holds the
// study `studyName`; None when the project has no file or no such study.
Ref project_with_study(const Call& m, PyObject* projectDirectory, PyObject* studyName) {
    Ref projectViewModel = load_project(m, projectDirectory);
    if (!projectViewModel) return failed;
    Truth missing = equals(projectViewModel.ptr(), Py_None);
    if (!missing) return failed;
    if (*missing) return none();
    Truth present = has_study(m, projectViewModel.ptr(), studyName);
    if (!present) return failed;
    if (!*present) return none();
    return projectViewModel;
}

}  // namespace

VALTREN_FUNCTION(addProjectFolder,
                 "Add a project folder in directory. Return the folder path or an empty string if already exist or "
                 "problem.",
                 directory, folderName) {
    if (!m.guard()) return failed;
    Ref folder = m.os_path(Name::join, directory, folderName);
    if (!folder) return failed;
    Truth exists = m.path_exists(folder.ptr());
    if (!exists) return failed;
    if (*exists) return give(borrow(m.name(Name::empty)));
    if (!m.os(Name::makedirs, folder)) return failed;
    return give(std::move(folder));
}

VALTREN_FUNCTION(removeProjectFolder, "Try to remove a folder by its path.", folderDirectory) {
    return remove_directory_tree(m, folderDirectory);
}

VALTREN_FUNCTION(addProject, "For internal use.", directory, projectName, studyName, screenWidth, screenheight,
                 module) {
    Ref projectDirectory = m.os_path(Name::join, directory, projectName);
    if (!projectDirectory) return failed;
    Truth exists = m.path_exists(projectDirectory.ptr());
    if (!exists) return failed;
    if (*exists) return give(borrow(m.name(Name::empty)));
    // What Tubrix is given is checked before the directory is made.
    if (!m.check_host_argument(directory, "directory")) return failed;
    if (!m.check_host_argument(projectName, "projectName")) return failed;
    if (!m.check_host_argument(studyName, "studyName")) return failed;
    if (!m.check_host_argument(module, "module")) return failed;
    if (!m.os(Name::makedirs, projectDirectory)) return failed;
    Ref ProjectViewModel;
    Ref Point;
    if (!load_project_types(m, ProjectViewModel, Point)) return failed;
    Ref projectViewModel = m.invoke(ProjectViewModel.ptr(), Py_None);
    if (!projectViewModel) return failed;
    Ref position = position_on_screen(m, Point.ptr(), screenWidth, screenheight);
    if (!position) return failed;
    if (!m.method(projectViewModel.ptr(), Name::CreateNewProject, projectDirectory, position, m.name(Name::empty),
                  studyName, module)) {
        return failed;
    }
    return give(std::move(projectDirectory));
}

VALTREN_FUNCTION(addPipingProject,
                 "Add a project (projectName) with a piping study (studyName). Return the project directory if succed, "
                 "empty string otherwise.",
                 directory, projectName, studyName, screenWidth, screenheight) {
    return for_edition(m, Name::_validTubrix_, Name::Tubrix, Name::addProject, directory, projectName, studyName,
                       screenWidth, screenheight);
}

VALTREN_FUNCTION(addStructureProject,
                 "Add a project (projectName) with a structure study (studyName). Return the project directory if "
                 "succed, empty string otherwise.",
                 directory, projectName, studyName, screenWidth, screenheight) {
    return for_edition(m, Name::_validFramrix_, Name::Framrix, Name::addProject, directory, projectName, studyName,
                       screenWidth, screenheight);
}

VALTREN_FUNCTION(removeProject, "Try to remove a project by its path.", projectDirectory) {
    return remove_directory_tree(m, projectDirectory);
}

VALTREN_FUNCTION(addStudy, "For internal use.", projectDirectory, studyName, screenWidth, screenheight, module) {
    Ref ProjectViewModel;
    Ref Point;
    if (!load_project_types(m, ProjectViewModel, Point)) return failed;
    Ref projectFilename = existing_project_file(m, projectDirectory);
    if (!projectFilename) return failed;
    if (projectFilename.is_none()) return give(none());
    if (!m.check_host_argument(studyName, "studyName")) return failed;
    if (!m.check_host_argument(module, "module")) return failed;
    Ref projectViewModel = opened_project(m, ProjectViewModel.ptr(), projectFilename.ptr());
    if (!projectViewModel) return failed;
    Ref existing = m.method(projectViewModel.ptr(), Name::GetStudy, studyName);
    if (!existing) return failed;
    Truth name_free = equals(existing.ptr(), Py_None);
    if (!name_free) return failed;
    if (!*name_free) return give(none());
    Ref position = position_on_screen(m, Point.ptr(), screenWidth, screenheight);
    if (!position) return failed;
    if (!m.method(projectViewModel.ptr(), Name::AddEmptyStudy, position, module, studyName)) return failed;
    return give(m.method(projectViewModel.ptr(), Name::GetStudy, studyName));
}

VALTREN_FUNCTION(addPipingStudy,
                 "Add a piping study (studyName) in project (projectDirectory). Return a StudyModel if no problem or "
                 "None otherwise.",
                 projectDirectory, studyName, screenWidth, screenheight) {
    return for_edition(m, Name::_validTubrix_, Name::Tubrix, Name::addStudy, projectDirectory, studyName, screenWidth,
                       screenheight);
}

VALTREN_FUNCTION(
    addStructureStudy,
    "Add a structure study (studyName) in project (projectDirectory). Return a StudyModel if no problem or "
    "None otherwise.",
    projectDirectory, studyName, screenWidth, screenheight) {
    return for_edition(m, Name::_validFramrix_, Name::Framrix, Name::addStudy, projectDirectory, studyName, screenWidth,
                       screenheight);
}

VALTREN_FUNCTION(removeStudy,
                 "Try to delete the study (studyName) in project (projectDirectory). There must be at least one study "
                 "in the project.",
                 projectDirectory, studyName) {
    if (!m.guard()) return failed;
    if (!m.load_dll(Name::Valtren_Tubrix_Project_dll)) return failed;
    if (!m.check_host_argument(studyName, "studyName")) return failed;
    Ref projectViewModel = project_with_study(m, projectDirectory, studyName);
    if (!projectViewModel) return failed;
    if (projectViewModel.is_none()) return give(none());
    if (!m.method(projectViewModel.ptr(), Name::SetCurrentStudy, studyName)) return failed;
    if (!m.method(projectViewModel.ptr(), Name::DeleteCurrentStudy)) return failed;
    return give(none());
}

VALTREN_FUNCTION(duplicateStudy,
                 "Duplicate a study (studyName) in project (projectDirectory). The duplicated study will have "
                 "copyStudyName as name if possible.",
                 projectDirectory, studyName, copyStudyName) {
    if (!m.guard()) return failed;
    if (!m.load_dll(Name::Valtren_Helper_dll)) return failed;
    if (!m.load_dll(Name::Valtren_Tubrix_Project_dll)) return failed;
    if (!m.check_host_argument(studyName, "studyName")) return failed;
    if (!m.check_host_argument(copyStudyName, "copyStudyName")) return failed;
    Ref projectViewModel = project_with_study(m, projectDirectory, studyName);
    if (!projectViewModel) return failed;
    if (projectViewModel.is_none()) return give(none());
    PyObject* view = projectViewModel.ptr();
    if (!m.method(view, Name::SetCurrentStudy, studyName)) return failed;
    if (!m.method(view, Name::DuplicateCurrentStudy)) return failed;
    Ref newStudyName = m.method(view, Name::GetCurrentStudyName);
    if (!newStudyName) return failed;
    if (!m.method(view, Name::SetCurrentStudy, newStudyName)) return failed;
    if (!m.method(view, Name::RenameCurrentStudy, copyStudyName)) return failed;
    return give(none());
}

// The functions this unit defines, in the module's order.
extern constinit const FunctionTable projects_functions =
    function_table<&addProjectFolder_function, &removeProjectFolder_function, &addProject_function,
                   &addPipingProject_function, &addStructureProject_function, &removeProject_function,
                   &addStudy_function, &addPipingStudy_function, &addStructureStudy_function, &removeStudy_function,
                   &duplicateStudy_function>;

}  // namespace valtren
