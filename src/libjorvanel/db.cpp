// SPDX-License-Identifier: MIT
// Storage front-end: opens a store through a back-end plug-in found by name
// along a search list and forwards every call to the plug-in's entry points.
//
// A database id is "name://argument". The plug-in of back-end "name" is the
// shared object libjorvaneldb_name.so; it exports the seven entry points
// j_dl_name_db_open, _close, _query, _query_filtered, _fetch, _finalize and
// _add. The front-end never looks at the data it forwards.

#include <libjorvanel/db.h>

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace jorvanel {
namespace {

// Fixed working buffers. The plug-in file name bounds the back-end name:
// "lib" + "jorvaneldb_" + name + ".so" and a terminator fit in 128 bytes, so a
// name has at most 110 characters; the longest entry-point name then fits its
// 150 bytes as well.
constexpr std::size_t DB_PLUGIN_NAME_SIZE = 128;
constexpr std::size_t DB_ENTRY_NAME_SIZE = 150;
constexpr std::size_t DB_CANDIDATE_PATH_SIZE = 4096;

constexpr const char* DB_PLUGIN_PREFIX = "lib";
constexpr const char* DB_PLUGIN_SUFFIX = ".so";
constexpr std::size_t DB_MAX_BACKEND_NAME =
    DB_PLUGIN_NAME_SIZE - 1 - std::char_traits<char>::length("libjorvaneldb_.so");

// The search list of j_db_open: the library's default places, in the order
// of _db_load_system, so plug-ins installed with the library are found
// without any environment variable.
constexpr const char* DB_DEFAULT_SEARCH = "SYSTEM;";
// A search element containing this text stands for the default places.
constexpr std::string_view DB_SYSTEM_ELEMENT = "SYSTEM";

// Entry-point name formats, in the order in which they are bound.
constexpr const char* DB_ENTRY_FORMATS[] = {
    "j_dl_%s_db_open",  "j_dl_%s_db_close",    "j_dl_%s_db_query", "j_dl_%s_db_query_filtered",
    "j_dl_%s_db_fetch", "j_dl_%s_db_finalize", "j_dl_%s_db_add",
};

// The back-end name of a database id: the first run of characters other than
// ':' after any leading colons. Empty when there is none.
std::string_view _db_backend_name(std::string_view id) {
    std::size_t start = id.find_first_not_of(':');
    if (start == std::string_view::npos)
        return {};
    std::size_t end = id.find(':', start);
    return id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// A back-end name becomes part of a file name that the dynamic loader opens
// and of symbol names: it must not leave the search list's directories nor
// overflow the fixed buffers.
bool _db_backend_name_usable(std::string_view name) {
    if (name.empty() || name.size() > DB_MAX_BACKEND_NAME)
        return false;
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// Joins a directory of the search list and the plug-in file name into `path`
// (room DB_CANDIDATE_PATH_SIZE): "%s%c%s" with a slash between, or "%s%s"
// when the directory ends in one. Backslashes count as slashes. False when
// the candidate does not fit, so that the element is passed over.
bool _db_candidate(std::string_view element, const char* file, char* path) {
    char dir[DB_CANDIDATE_PATH_SIZE];
    if (element.empty() || element.size() >= sizeof(dir))
        return false;
    for (std::size_t i = 0; i < element.size(); ++i)
        dir[i] = element[i] == '\\' ? '/' : element[i];
    dir[element.size()] = '\0';

    int n;
    if (dir[element.size() - 1] == '/')
        n = std::snprintf(path, DB_CANDIDATE_PATH_SIZE, "%s%s", dir, file);
    else
        n = std::snprintf(path, DB_CANDIDATE_PATH_SIZE, "%s%c%s", dir, '/', file);
    return n >= 0 && static_cast<std::size_t>(n) < DB_CANDIDATE_PATH_SIZE;
}

void* _db_load_dir(std::string_view element, const char* file) {
    char path[DB_CANDIDATE_PATH_SIZE];
    if (!_db_candidate(element, file, path))
        return nullptr;
    return dlopen(path, RTLD_NOW);
}

// The directory of the file that holds this library: what the library's
// RUNPATH ($ORIGIN) names. Empty when unknown.
std::string_view _db_own_dir() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&_db_own_dir), &info) || !info.dli_fname)
        return {};
    std::string_view file = info.dli_fname;
    std::size_t slash = file.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return file.substr(0, slash + 1);
}

// "SYSTEM", the library's default places, in this order: the plug-in
// directory below the directory of this library's file, where the plug-ins
// built with it are installed; the dynamic loader's own search for the bare
// file name (LD_LIBRARY_PATH, the ldconfig cache, the system's library
// directories); the library's own directory.
void* _db_load_system(const char* file) {
    std::string_view own = _db_own_dir();
    char plugins[DB_CANDIDATE_PATH_SIZE];
    int n = std::snprintf(plugins, sizeof(plugins), "%.*s%s", static_cast<int>(own.size()),
                          own.data(), JORVANEL_PLUGIN_SUBDIR);
    if (!own.empty() && n > 0 && static_cast<std::size_t>(n) < sizeof(plugins))
        if (void* handle = _db_load_dir(plugins, file))
            return handle;
    if (void* handle = dlopen(file, RTLD_NOW))
        return handle;
    return own.empty() ? nullptr : _db_load_dir(own, file);
}

// Takes the next element off the front of a list whose elements are
// separated by sep, and returns it (empty for an empty element).
std::string_view next_element(std::string_view& list, char sep) {
    const std::size_t at = list.find(sep);
    const std::string_view element = list.substr(0, at);
    list = at == std::string_view::npos ? std::string_view{} : list.substr(at + 1);
    return element;
}

// Walks the search list and loads the first candidate that loads. Empty
// elements are skipped; a candidate that fails to load is passed over.
void* _db_load_plugin(const char* searchpaths, const char* file) {
    std::string_view list = searchpaths ? searchpaths : "";
    while (!list.empty()) {
        const std::string_view element = next_element(list, ';');
        if (element.empty())
            continue;
        void* handle = element.find(DB_SYSTEM_ELEMENT) != std::string_view::npos
                           ? _db_load_system(file)
                           : _db_load_dir(element, file);
        if (handle)
            return handle;
    }
    return nullptr;
}

// Adds the back-end names of the plug-in files in one directory.
void _db_list_dir(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    constexpr std::string_view prefix = "libjorvaneldb_";
    constexpr std::string_view suffix = ".so";
    while (const dirent* e = readdir(d)) {
        std::string_view file = e->d_name;
        if (file.size() <= prefix.size() + suffix.size() || !file.starts_with(prefix) ||
            !file.ends_with(suffix))
            continue;
        std::string_view name =
            file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
        if (_db_backend_name_usable(name))
            names.emplace_back(name);
    }
    closedir(d);
}

// The back-ends a search list finds, as a sorted list of names ("none" when
// there is none). For "SYSTEM" the plug-in directory, the directories of
// LD_LIBRARY_PATH and the library's own are looked at: where plug-ins are
// found in practice.
std::string _db_found_backends(const char* searchpaths) {
    std::vector<std::string> names;
    std::string_view list = searchpaths ? searchpaths : "";
    while (!list.empty()) {
        const std::string_view element = next_element(list, ';');
        if (element.empty())
            continue;
        if (element.find(DB_SYSTEM_ELEMENT) == std::string_view::npos) {
            _db_list_dir(std::string(element), names);
            continue;
        }
        if (std::string own(_db_own_dir()); !own.empty())
            _db_list_dir(own + JORVANEL_PLUGIN_SUBDIR, names);
        const char* env = std::getenv("LD_LIBRARY_PATH");
        for (std::string_view rest = env ? env : ""; !rest.empty();)
            if (const std::string_view dir = next_element(rest, ':'); !dir.empty())
                _db_list_dir(std::string(dir), names);
        _db_list_dir(std::string(_db_own_dir()), names);
    }
    // A few names: sorted in place by insertion, repeats skipped below. Not
    // std::sort or std::set: the library exports only its j_ functions, and
    // those instantiate standard-library code (iterator comparisons, tree
    // members) that would be exported beside them.
    for (std::size_t i = 1; i < names.size(); ++i)
        for (std::size_t j = i; j > 0 && names[j].compare(names[j - 1]) < 0; --j)
            std::swap(names[j], names[j - 1]);
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (i == 0 || names[i] != names[i - 1])
            text += (text.empty() ? "" : ", ") + names[i];
    return text.empty() ? "none" : text;
}

// The second line of a failed open that says what to do: the form of a
// database id and the back-ends there are to choose from.
void _db_print_hint(const char* searchpaths) {
    try {
        std::fprintf(stderr,
                     "libjorvaneldb: a database id is name://argument, such as "
                     "sqlite:///var/lib/jorvanel/packets.db; back-ends found: %s\n",
                     _db_found_backends(searchpaths).c_str());
    } catch (...) {
        // Out of memory for the list: the first line has said what failed.
    }
}

template <typename Fn> Fn _db_entry(void* sym) {
    return reinterpret_cast<Fn>(sym);
}

// Binds the seven entry points in contract order. Returns the index of the
// first missing one, or -1 when all are present; `missing` receives its name.
int _db_bind(j_db* db, const char* name, char (&missing)[DB_ENTRY_NAME_SIZE]) {
    void* sym[std::size(DB_ENTRY_FORMATS)];
    for (std::size_t i = 0; i < std::size(DB_ENTRY_FORMATS); ++i) {
        // The back-end name is at most DB_MAX_BACKEND_NAME characters, so
        // every entry-point name fits.
        std::snprintf(missing, sizeof(missing), DB_ENTRY_FORMATS[i], name);
        sym[i] = dlsym(db->handle, missing);
        if (!sym[i])
            return static_cast<int>(i);
    }
    db->dbopen = _db_entry<DBOPEN>(sym[0]);
    db->dbclose = _db_entry<DBCLOSE>(sym[1]);
    db->dbquery = _db_entry<DBQUERY>(sym[2]);
    db->dbqueryfilter = _db_entry<DBQUERY_FILTER>(sym[3]);
    db->dbfetch = _db_entry<DBFETCH>(sym[4]);
    db->dbfinalize = _db_entry<DBFINALIZE>(sym[5]);
    db->dbadd = _db_entry<DBADD>(sym[6]);
    return -1;
}

// Releases a half-opened store; every failure of the open operations after
// the allocation is reported as EINVAL.
int _db_fail(j_db* db) {
    if (db->handle)
        dlclose(db->handle);
    std::free(db);
    return -EINVAL;
}

// Opens the store into *out; 0, or -errno (ENOMEM, EINVAL) with *out untouched.
int _db_open(const char* id, const char* searchpaths, j_db** out) {
    auto* db = static_cast<j_db*>(std::calloc(1, sizeof(j_db)));
    if (!db) {
        std::fputs("libjorvaneldb: Could not allocate DB-object\n", stderr);
        return -ENOMEM;
    }

    std::string_view id_view = id ? id : "";
    std::string_view backend = _db_backend_name(id_view);
    if (!_db_backend_name_usable(backend)) {
        std::fputs("libjorvaneldb: No database entered\n", stderr);
        _db_print_hint(searchpaths);
        return _db_fail(db);
    }

    char name[DB_MAX_BACKEND_NAME + 1];
    std::memcpy(name, backend.data(), backend.size());
    name[backend.size()] = '\0';
    // The argument starts this many characters after the first of the id; the
    // three characters after the name (normally "://") are not examined.
    std::size_t arg_pos = backend.size() + 3;

    char file[DB_PLUGIN_NAME_SIZE];
    std::snprintf(file, sizeof(file), "%sjorvaneldb_%s%s", DB_PLUGIN_PREFIX, name,
                  DB_PLUGIN_SUFFIX);

    db->handle = _db_load_plugin(searchpaths, file);
    if (!db->handle) {
        std::fprintf(stderr, "%s not found in %s \n", file, searchpaths ? searchpaths : "");
        _db_print_hint(searchpaths);
        return _db_fail(db);
    }

    char missing[DB_ENTRY_NAME_SIZE];
    if (_db_bind(db, name, missing) >= 0) {
        std::fprintf(stderr, "libjorvaneldb: %s is no jorvaneldb-backend - %s not found \n", file,
                     missing);
        return _db_fail(db);
    }

    if (id_view.size() > arg_pos)
        db->db = db->dbopen(id + arg_pos);
    if (!db->db) {
        std::fprintf(stderr, "libjorvaneldb: Could not open database %s\n", id ? id : "");
        return _db_fail(db);
    }
    *out = db;
    return 0;
}

// Wraps a back-end query handle. If the record cannot be allocated, the
// back-end's handle is finalized at once so that nothing is left behind.
j_query* _db_make_query(const j_db* db, void* handle) {
    if (!handle)
        return nullptr;
    auto* q = static_cast<j_query*>(std::malloc(sizeof(j_query)));
    if (!q) {
        db->dbfinalize(handle);
        return nullptr;
    }
    q->query = handle;
    q->dbfetch = db->dbfetch;
    q->dbfinalize = db->dbfinalize;
    return q;
}

} // namespace
} // namespace jorvanel

extern "C" {

JORVANEL_API j_db* j_db_open_paths(const char* _db_id, const char* searchpaths) {
    j_db* db = nullptr;
    if (const int rc = jorvanel::_db_open(_db_id, searchpaths, &db); rc < 0) {
        errno = -rc;
        return nullptr;
    }
    return db;
}

JORVANEL_API j_db* j_db_open(const char* _db_id) {
    return j_db_open_paths(_db_id, jorvanel::DB_DEFAULT_SEARCH);
}

JORVANEL_API void j_db_close(j_db* db) {
    if (!db)
        return;
    db->dbclose(db->db);
    // A back-end that failed to write its data at close says why in errno;
    // unloading it must not wipe that out.
    int saved = errno;
    dlclose(db->handle);
    std::free(db);
    errno = saved;
}

JORVANEL_API j_query* j_db_query(j_db* db, time_t start, time_t stop) {
    if (!db)
        return nullptr;
    return jorvanel::_db_make_query(db, db->dbquery(db->db, start, stop));
}

JORVANEL_API j_query* j_db_query_filtered(j_db* db, int filter, time_t start, time_t stop) {
    if (!db)
        return nullptr;
    return jorvanel::_db_make_query(db, db->dbqueryfilter(db->db, filter, start, stop));
}

JORVANEL_API j_packet* j_db_fetch(j_query* q, time_t* time) {
    if (!q)
        return nullptr;
    return static_cast<j_packet*>(q->dbfetch(q->query, time));
}

JORVANEL_API void j_db_finalize(j_query* q) {
    if (!q)
        return;
    q->dbfinalize(q->query);
    std::free(q);
}

JORVANEL_API int j_db_add(j_db* db, j_packet* p, time_t timestamp) {
    if (!db || !db->dbadd)
        return -1;
    return db->dbadd(db->db, p, timestamp);
}

} // extern "C"
