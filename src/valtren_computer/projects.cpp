// Projects and studies: project folders, projects with a first study, and a project's studies.
#include "call.hpp"
#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace valtren {

namespace {

PyObject* refuse_removal(const Call& m, PyObject* directory, const char* reason) {
    Ref message = format("Refusing to delete '%S': %s.", directory, reason);
    if (!message) return failed;
    return m.raise(Name::EnvironmentError, message.ptr());
}

// shutil.rmtree's own words for a link, which the refusal here repeats.
constexpr const char* kLinkRefusal = "Cannot call rmtree on a symbolic link";

PyObject* refuse_link(const Call& m, PyObject* directory) {
    Ref message = format("%s: '%S'", kLinkRefusal, directory);
    if (!message) return failed;
    return m.raise(Name::EnvironmentError, message.ptr());
}

// Whether `failure` is rmtree refusing `name` itself as a link: the directory became one
// after the check. (A link met deeper down stays a failure of the removal.)
Truth is_link_refusal(const Call& m, PyObject* failure, PyObject* name) {
    if (!PyErr_GivenExceptionMatches(failure, PyExc_OSError)) return false;
    Ref arguments = m.attr(failure, Name::args);
    Ref words = arguments ? format("%s", kLinkRefusal) : Ref();
    Ref expected = words ? tuple({words.ptr()}) : Ref();
    Truth refusal = expected ? equals(arguments.ptr(), expected.ptr()) : std::nullopt;
    if (!refusal || !*refusal) return refusal;
    Ref filename_attribute = format("filename");
    Ref filename = filename_attribute ? steal(PyObject_GetAttr(failure, filename_attribute.ptr())) : Ref();
    return filename ? equals(filename.ptr(), name) : std::nullopt;
}

// Whether `name`, a last component, is one the OS resolves through its parent ("", ".",
// ".."): then the whole path is resolved, and the result ends with a plain name.
Truth names_through_parent(const Call& m, PyObject* name) {
    Ref curdir = format(".");
    Ref pardir = curdir ? format("..") : Ref();
    Ref names = pardir ? tuple({m.name(Name::empty), curdir.ptr(), pardir.ptr()}) : Ref();
    return names ? contains(names.ptr(), name) : std::nullopt;
}

// The absolute path of the existing directory `directory`, its parent free of symbolic
// links; raises OSError for one that must not be deleted. The last component is left as
// it is: resolving it would hand rmtree the target of a link that replaced the directory
// after the check, so rmtree is the one to look at it, when it opens it.
Ref resolved_directory(const Call& m, PyObject* directory) {
    Ref path = m.os(Name::fsdecode, directory);
    Ref os = path ? m.global(Name::os) : Ref();
    Ref separators = os ? m.attr(os.ptr(), Name::sep) : Ref();
    Ref altsep = separators ? m.attr(os.ptr(), Name::altsep) : Ref();
    Truth has_altsep = truthy(altsep);
    if (!has_altsep) return {};
    if (*has_altsep) separators = concat(separators.ptr(), altsep.ptr());
    // "link/" names the link's target for lstat, yet rmtree would then empty that target.
    Ref named = separators ? m.method(path.ptr(), Name::rstrip, separators) : Ref();
    Truth nonempty = truthy(named);
    if (!nonempty) return {};
    if (!*nonempty) return steal(refuse_removal(m, directory, "it is the root of the file system"));
    for (Name test : {Name::islink, Name::isjunction}) {
        Truth link = truthy(m.os_path(test, named));
        if (!link) return {};
        if (*link) return steal(refuse_link(m, directory));
    }
    Ref last = m.os_path(Name::basename, named);
    Truth through_parent = last ? names_through_parent(m, last.ptr()) : std::nullopt;
    if (!through_parent) return {};
    Ref target;
    if (*through_parent) {
        target = m.os_path(Name::realpath, named);
    } else {
        Ref parent = m.os_path(Name::dirname, named);
        Ref real_parent = parent ? m.os_path(Name::realpath, parent) : Ref();
        target = real_parent ? m.os_path(Name::join, real_parent, last) : Ref();
    }
    Ref parent = target ? m.os_path(Name::dirname, target) : Ref();
    Truth root = parent ? equals(parent.ptr(), target.ptr()) : std::nullopt;
    if (!root) return {};
    if (*root) return steal(refuse_removal(m, directory, "it is the root of the file system"));
    // A relative path that names where the process stands (".", "..", "sub/..") is most
    // likely a slip; an absolute one is meant, and the process leaves for the parent first,
    // as it does after every removal (removeProject, then removeProjectFolder of the
    // folder that held it, is a plain clean-up).
    Truth absolute = truthy(m.os_path(Name::isabs, path));
    if (!absolute) return {};
    if (*absolute) return target;
    // A working directory that no longer exists is held by no directory.
    Ref here;
    bool known = false;
    bool handled = m.swallow_exceptions(
        [&] {
            Ref cwd = m.os(Name::getcwd);
            Ref real = cwd ? m.os_path(Name::realpath, cwd) : Ref();
            here = real ? m.os_path(Name::normcase, real) : Ref();
            return static_cast<bool>(here);
        },
        &known);
    if (!handled) return {};
    if (known) {
        Ref compared = m.os_path(Name::normcase, target);
        Truth same = compared ? equals(here.ptr(), compared.ptr()) : std::nullopt;
        if (!same) return {};
        Truth inside = Truth(false);
        if (!*same) {
            Ref prefix = m.os_path(Name::join, compared, m.name(Name::empty));
            inside = prefix ? truthy(m.method(here.ptr(), Name::startswith, prefix)) : std::nullopt;
            if (!inside) return {};
        }
        if (*same || *inside)
            return steal(refuse_removal(
                m, directory, "it holds the current working directory (name it by an absolute path to delete it)"));
    }
    return target;
}

// Deletes the directory that the OS names by `directory`, and nothing else, leaving the
// working directory at its parent. The path is resolved as the OS resolves it (a symbolic
// link, then "..", not "..", then the link), so "link/.." names the parent of the link's
// target. A final component that is a symbolic link is refused as shutil.rmtree refuses
// it, and so are the root and a relative path to a directory holding the working directory.
PyObject* remove_directory_tree(const Call& m, PyObject* directory) {
    if (!m.guard()) return nullptr;
    Truth exists = m.path_exists(directory);
    if (!exists) return nullptr;
    if (!*exists) return give(none());
    Truth is_directory = truthy(m.os_path(Name::isdir, directory));
    if (!is_directory) return nullptr;
    if (!*is_directory) return give(none());
    Ref target = resolved_directory(m, directory);
    if (!target) return nullptr;
    // Named from the directory entered below: a parent swapped for a link from then on is
    // not followed, and rmtree refuses a last component that has become one (on Linux at
    // the moment it opens it).
    Ref name = m.os_path(Name::basename, target);
    if (!name) return nullptr;
    bool removed = false;
    Ref failure;
    bool handled = m.swallow_exceptions(
        [&] {
            Ref parentDirectory = m.os_path(Name::dirname, target);
            if (!parentDirectory || !m.os(Name::chdir, parentDirectory)) return false;
            Ref shutil = m.global(Name::shutil);
            return shutil && m.method(shutil.ptr(), Name::rmtree, name);
        },
        &removed, &failure);
    if (!handled) return nullptr;
    if (!removed) {
        Truth link = is_link_refusal(m, failure.ptr(), name.ptr());
        if (!link) return nullptr;
        if (*link) return refuse_link(m, directory);
    }
    bool logged = removed ? m.log(Logger::projects, 10, "removed %R", target.ptr())
                          : m.log(Logger::projects, 30, "could not remove %R: %S", target.ptr(), failure.ptr());
    return logged ? give(none()) : nullptr;
}

// (size - extent) / 2: where an area of that extent starts when centred on the screen.
Ref centred(PyObject* size, long extent) {
    Ref amount = steal(PyLong_FromLong(extent));
    Ref two = steal(PyLong_FromLong(2));
    Ref difference = amount && two ? steal(PyNumber_Subtract(size, amount.ptr())) : Ref();
    return difference ? steal(PyNumber_TrueDivide(difference.ptr(), two.ptr())) : Ref();
}

// Point((screenWidth - 300) / 2, (screenheight - 400) / 2)
Ref position_on_screen(const Call& m, PyObject* Point, PyObject* screenWidth, PyObject* screenheight) {
    Ref x = centred(screenWidth, 300);
    Ref y = x ? centred(screenheight, 400) : Ref();
    return y ? m.invoke(Point, x, y) : Ref();
}

// <projectDirectory>/<last component without extension>.project
Ref project_file(const Call& m, PyObject* projectDirectory) {
    Ref stem = m.stem(projectDirectory);
    Ref name = stem ? concat(stem.ptr(), m.name(Name::dot_project)) : Ref();
    return name ? m.os_path(Name::join, projectDirectory, name) : Ref();
}

Ref host_edition(const Call& m, Name edition) {
    if (!m.load_dll(Name::Valtren_SDK_dll)) return {};
    Ref ValtrenModule = m.import_from(Name::Valtren_SDK, Name::ValtrenModule);
    return ValtrenModule ? m.attr(ValtrenModule.ptr(), edition) : Ref();
}

// The edition-bound wrappers: the guard on the edition's flag, then
// `target(arguments..., ValtrenModule.<edition>)` with the host's enumeration.
template <class... Arguments>
PyObject* for_edition(const Call& m, Name flag, Name edition, Name target, Arguments... arguments) {
    if (!m.guard(flag)) return nullptr;
    Ref member = host_edition(m, edition);
    if (!member) return nullptr;
    return give(m.call_global(target, arguments..., member));
}

// A view model loaded from the project's file; None when the project has no file.
Ref load_project(const Call& m, PyObject* projectDirectory) {
    Ref ProjectViewModel = m.import_from(Name::Valtren_Tubrix_Project, Name::ProjectViewModel);
    Ref projectFilename = ProjectViewModel ? project_file(m, projectDirectory) : Ref();
    Truth exists = projectFilename ? m.path_exists(projectFilename.ptr()) : std::nullopt;
    if (!exists) return {};
    if (!*exists) return none();
    if (!m.check_host_text(projectFilename.ptr(), "project file (from argument 'projectDirectory')")) return {};
    Ref projectViewModel = m.invoke(ProjectViewModel.ptr(), Py_None);
    if (!projectViewModel || !m.method(projectViewModel.ptr(), Name::LoadFromFile, projectFilename)) return {};
    return projectViewModel;
}

// projectViewModel.GetStudy(studyName) != None
Truth has_study(const Call& m, PyObject* projectViewModel, PyObject* studyName) {
    Ref study = m.method(projectViewModel, Name::GetStudy, studyName);
    return study ? not_equals(study.ptr(), Py_None) : std::nullopt;
}

}  // namespace

VALTREN_FUNCTION(addProjectFolder,
                 "Add a project folder in directory. Return the folder path or an empty string if already exist or "
                 "problem.",
                 directory, folderName) {
    if (!m.guard()) return nullptr;
    Ref folder = m.os_path(Name::join, directory, folderName);
    Truth exists = folder ? m.path_exists(folder.ptr()) : std::nullopt;
    if (!exists) return nullptr;
    if (*exists) return give(borrow(m.name(Name::empty)));
    if (!m.os(Name::makedirs, folder)) return nullptr;
    return give(std::move(folder));
}

VALTREN_FUNCTION(removeProjectFolder, "Try to remove a folder by its path.", folderDirectory) {
    return remove_directory_tree(m, folderDirectory);
}

VALTREN_FUNCTION(addProject, "For internal use.", directory, projectName, studyName, screenWidth, screenheight,
                 module) {
    Ref projectDirectory = m.os_path(Name::join, directory, projectName);
    Truth exists = projectDirectory ? m.path_exists(projectDirectory.ptr()) : std::nullopt;
    if (!exists) return nullptr;
    if (*exists) return give(borrow(m.name(Name::empty)));
    // What Tubrix is given is checked before the directory is made.
    if (!m.check_host_argument(directory, "directory") || !m.check_host_argument(projectName, "projectName") ||
        !m.check_host_argument(studyName, "studyName") || !m.check_host_argument(module, "module")) {
        return nullptr;
    }
    if (!m.os(Name::makedirs, projectDirectory) || !m.load_dll(Name::Valtren_Tubrix_Project_dll)) return nullptr;
    Ref ProjectViewModel = m.import_from(Name::Valtren_Tubrix_Project, Name::ProjectViewModel);
    Ref Point = ProjectViewModel ? m.import_from(Name::System_Windows, Name::Point) : Ref();
    Ref projectViewModel = Point ? m.invoke(ProjectViewModel.ptr(), Py_None) : Ref();
    Ref position = projectViewModel ? position_on_screen(m, Point.ptr(), screenWidth, screenheight) : Ref();
    if (!position || !m.method(projectViewModel.ptr(), Name::CreateNewProject, projectDirectory, position,
                               m.name(Name::empty), studyName, module)) {
        return nullptr;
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
    if (!m.load_dll(Name::Valtren_Tubrix_Project_dll)) return nullptr;
    Ref ProjectViewModel = m.import_from(Name::Valtren_Tubrix_Project, Name::ProjectViewModel);
    Ref Point = ProjectViewModel ? m.import_from(Name::System_Windows, Name::Point) : Ref();
    Ref projectFilename = Point ? project_file(m, projectDirectory) : Ref();
    Truth exists = projectFilename ? m.path_exists(projectFilename.ptr()) : std::nullopt;
    if (!exists) return nullptr;
    if (!*exists) return give(none());
    if (!m.check_host_text(projectFilename.ptr(), "project file (from argument 'projectDirectory')") ||
        !m.check_host_argument(studyName, "studyName") || !m.check_host_argument(module, "module")) {
        return nullptr;
    }
    Ref projectViewModel = m.invoke(ProjectViewModel.ptr(), Py_None);
    if (!projectViewModel || !m.method(projectViewModel.ptr(), Name::LoadFromFile, projectFilename)) return nullptr;
    Ref existing = m.method(projectViewModel.ptr(), Name::GetStudy, studyName);
    Truth taken = existing ? equals(existing.ptr(), Py_None) : std::nullopt;
    if (!taken) return nullptr;
    if (!*taken) return give(none());
    Ref position = position_on_screen(m, Point.ptr(), screenWidth, screenheight);
    if (!position || !m.method(projectViewModel.ptr(), Name::AddEmptyStudy, position, module, studyName))
        return nullptr;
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
    if (!m.guard() || !m.load_dll(Name::Valtren_Tubrix_Project_dll)) return nullptr;
    if (!m.check_host_argument(studyName, "studyName")) return nullptr;
    Ref projectViewModel = load_project(m, projectDirectory);
    Truth missing = projectViewModel ? equals(projectViewModel.ptr(), Py_None) : std::nullopt;
    if (!missing) return nullptr;
    if (*missing) return give(none());
    Truth present = has_study(m, projectViewModel.ptr(), studyName);
    if (!present) return nullptr;
    if (*present) {
        if (!m.method(projectViewModel.ptr(), Name::SetCurrentStudy, studyName) ||
            !m.method(projectViewModel.ptr(), Name::DeleteCurrentStudy)) {
            return nullptr;
        }
    }
    return give(none());
}

VALTREN_FUNCTION(duplicateStudy,
                 "Duplicate a study (studyName) in project (projectDirectory). The duplicated study will have "
                 "copyStudyName as name if possible.",
                 projectDirectory, studyName, copyStudyName) {
    if (!m.guard() || !m.load_dll(Name::Valtren_Helper_dll) || !m.load_dll(Name::Valtren_Tubrix_Project_dll)) {
        return nullptr;
    }
    if (!m.check_host_argument(studyName, "studyName") || !m.check_host_argument(copyStudyName, "copyStudyName")) {
        return nullptr;
    }
    Ref projectViewModel = load_project(m, projectDirectory);
    Truth missing = projectViewModel ? equals(projectViewModel.ptr(), Py_None) : std::nullopt;
    if (!missing) return nullptr;
    if (*missing) return give(none());
    Truth present = has_study(m, projectViewModel.ptr(), studyName);
    if (!present) return nullptr;
    if (*present) {
        PyObject* view = projectViewModel.ptr();
        if (!m.method(view, Name::SetCurrentStudy, studyName) || !m.method(view, Name::DuplicateCurrentStudy)) {
            return nullptr;
        }
        Ref newStudyName = m.method(view, Name::GetCurrentStudyName);
        if (!newStudyName || !m.method(view, Name::SetCurrentStudy, newStudyName) ||
            !m.method(view, Name::RenameCurrentStudy, copyStudyName)) {
            return nullptr;
        }
    }
    return give(none());
}

// The functions this unit defines, in the module's order.
extern constinit const FunctionTable projects_functions =
    function_table<&addProjectFolder_function, &removeProjectFolder_function, &addProject_function,
                   &addPipingProject_function, &addStructureProject_function, &removeProject_function,
                   &addStudy_function, &addPipingStudy_function, &addStructureStudy_function, &removeStudy_function,
                   &duplicateStudy_function>;

}  // namespace valtren
