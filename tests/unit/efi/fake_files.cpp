// Volumes, files and the device-path-from-text converter of the fake
// firmware.
#include <algorithm>

#include "fake_internal.h"

namespace fake {

namespace {

constexpr EFI_STATUS write_protected = EFI_ERROR_BIT | 8;

FakeFirmware &fw()
{
    return FakeFirmware::current();
}

// Components of name, taken from dir unless it starts with a backslash;
// "." and ".." resolved.
std::u16string resolve(const std::u16string &dir, const std::u16string &name)
{
    std::vector<std::u16string> parts;
    auto add = [&](const std::u16string &text) {
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(u'\\', start);
            if (end == std::u16string::npos)
                end = text.size();
            const std::u16string part = text.substr(start, end - start);
            if (part == u"..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != u".") {
                parts.push_back(part);
            }
            start = end + 1;
        }
    };
    if (name.empty() || name[0] != u'\\')
        add(dir);
    add(name);
    std::u16string out;
    for (const std::u16string &p : parts)
        out += (out.empty() ? u"" : u"\\") + p;
    return out;
}

std::u16string parent_of(const std::u16string &path)
{
    const size_t cut = path.rfind(u'\\');
    return cut == std::u16string::npos ? u"" : path.substr(0, cut);
}

} // namespace

FakeFile &FakeVolume::add_file(const std::u16string &path, std::vector<uint8_t> data)
{
    FakeFile &f = files_[resolve(u"", path)];
    f = FakeFile{};
    f.data = std::move(data);
    return f;
}

FakeFile *FakeVolume::file(const std::u16string &path)
{
    auto it = files_.find(resolve(u"", path));
    return it == files_.end() ? nullptr : &it->second;
}

struct FilesImpl {
    static FakeFirmware::OpenFile *open_file(FakeFirmware &f, EFI_FILE_PROTOCOL *p)
    {
        auto it = f.open_files_.find(p);
        if (it == f.open_files_.end()) {
            f.note("a file member called on a handle that is not open");
            return nullptr;
        }
        return it->second.get();
    }

    static EFI_FILE_PROTOCOL *new_open(FakeFirmware &f, FakeVolume *v, FakeFile *file, std::u16string path);

    static EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
    {
        FakeFirmware &f = fw();
        FakeVolume *v = nullptr;
        for (auto &vol : f.volumes_) {
            if (&vol->protocol == self)
                v = vol.get();
        }
        if (v == nullptr || root == nullptr)
            return EFI_INVALID_PARAMETER;
        if (v->open_volume_status != EFI_SUCCESS)
            return v->open_volume_status;
        *root = new_open(f, v, nullptr, u"");
        return EFI_SUCCESS;
    }

    static EFI_STATUS open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode, UINT64)
    {
        FakeFirmware &f = fw();
        FakeFirmware::OpenFile *at = open_file(f, self);
        if (at == nullptr || out == nullptr || name == nullptr)
            return EFI_INVALID_PARAMETER;
        if (mode != EFI_FILE_MODE_READ)
            return mode & (EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE) ? write_protected : EFI_INVALID_PARAMETER;
        const std::u16string dir = at->file != nullptr ? parent_of(at->path) : at->path;
        const std::u16string path = resolve(dir, name);
        auto &files = at->volume->files_;
        if (auto it = files.find(path); it != files.end()) {
            if (it->second.open_status != EFI_SUCCESS)
                return it->second.open_status;
            *out = new_open(f, at->volume, &it->second, path);
            return EFI_SUCCESS;
        }
        const bool directory = path.empty() || std::any_of(files.begin(), files.end(), [&](const auto &e) {
                                   return e.first.size() > path.size() && e.first.compare(0, path.size(), path) == 0 &&
                                          e.first[path.size()] == u'\\';
                               });
        if (!directory)
            return EFI_NOT_FOUND;
        *out = new_open(f, at->volume, nullptr, path);
        return EFI_SUCCESS;
    }

    static EFI_STATUS close(EFI_FILE_PROTOCOL *self)
    {
        FakeFirmware &f = fw();
        if (open_file(f, self) == nullptr)
            return EFI_INVALID_PARAMETER;
        f.open_files_.erase(self);
        return EFI_SUCCESS;
    }

    static EFI_STATUS read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer)
    {
        FakeFirmware &f = fw();
        FakeFirmware::OpenFile *at = open_file(f, self);
        if (at == nullptr || size == nullptr)
            return EFI_INVALID_PARAMETER;
        FakeFile *file = at->file;
        if (file == nullptr)
            return read_directory(at, size, buffer);
        file->reads++;
        if (file->read_status != EFI_SUCCESS && (file->read_status_at == 0 || file->read_status_at == file->reads))
            return file->read_status;
        uint64_t n = at->position < file->data.size() ? file->data.size() - at->position : 0;
        n = std::min<uint64_t>(n, *size);
        if (file->read_chunk != 0)
            n = std::min<uint64_t>(n, file->read_chunk);
        if (n != 0 && buffer == nullptr)
            return EFI_INVALID_PARAMETER;
        std::memcpy(buffer, file->data.data() + at->position, n);
        at->position += n;
        *size = static_cast<UINTN>(n);
        return EFI_SUCCESS;
    }

    // An EFI_FILE_INFO record's bytes: the fixed part, then the name and its NUL.
    static UINTN info_record_size(const std::u16string &name)
    {
        return static_cast<UINTN>(offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * 2);
    }

    // The EFI_FILE_INFO record of a file, or of a directory when file is null.
    static void write_info(void *buffer, const std::u16string &name, const FakeFile *file, const FakeVolume &v)
    {
        EFI_FILE_INFO info{};
        info.Size = info_record_size(name);
        if (file != nullptr) {
            info.FileSize = file->file_size.value_or(file->data.size());
            info.PhysicalSize = (file->data.size() + 511) & ~uint64_t(511);
            info.Attribute = EFI_FILE_ARCHIVE;
        } else {
            info.FileSize = v.directory_size;
            info.PhysicalSize = v.directory_size;
            info.Attribute = EFI_FILE_DIRECTORY;
        }
        uint8_t *out = static_cast<uint8_t *>(buffer);
        std::memcpy(out, &info, offsetof(EFI_FILE_INFO, FileName));
        std::memcpy(out + offsetof(EFI_FILE_INFO, FileName), name.c_str(), (name.size() + 1) * 2);
    }

    // The names a directory lists, in order: "." and ".." below the root,
    // then each file and subdirectory directly inside it.
    static std::vector<std::u16string> entries_of(const FakeFirmware::OpenFile *at)
    {
        std::vector<std::u16string> names;
        if (!at->path.empty())
            names = {u".", u".."};
        const std::u16string prefix = at->path.empty() ? u"" : at->path + u"\\";
        for (const auto &e : at->volume->files_) {
            if (e.first.compare(0, prefix.size(), prefix) != 0)
                continue;
            const std::u16string rest = e.first.substr(prefix.size());
            const std::u16string name = rest.substr(0, rest.find(u'\\'));
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
        return names;
    }

    // One EFI_FILE_INFO record of the entry at the directory's position, or
    // nothing (size 0) after the last; a buffer too small for the record
    // gets its size and the position stays.
    static EFI_STATUS read_directory(FakeFirmware::OpenFile *at, UINTN *size, void *buffer)
    {
        const std::vector<std::u16string> names = entries_of(at);
        if (at->position >= names.size()) {
            *size = 0;
            return EFI_SUCCESS;
        }
        const std::u16string &name = names[static_cast<size_t>(at->position)];
        const bool self_or_parent = name == u"." || name == u"..";
        const auto file = self_or_parent ? at->volume->files_.end() : at->volume->files_.find(resolve(at->path, name));
        const UINTN needed = info_record_size(name);
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (buffer == nullptr)
            return EFI_INVALID_PARAMETER;
        write_info(buffer, name, file != at->volume->files_.end() ? &file->second : nullptr, *at->volume);
        *size = needed;
        at->position++;
        return EFI_SUCCESS;
    }

    static EFI_STATUS get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer)
    {
        FakeFirmware &f = fw();
        FakeFirmware::OpenFile *at = open_file(f, self);
        if (at == nullptr || type == nullptr || size == nullptr)
            return EFI_INVALID_PARAMETER;
        if (!(*type == EFI_FILE_INFO_ID))
            return EFI_UNSUPPORTED;
        if (at->file != nullptr && at->file->info_status != EFI_SUCCESS)
            return at->file->info_status;
        const size_t cut = at->path.rfind(u'\\');
        const std::u16string name = cut == std::u16string::npos ? at->path : at->path.substr(cut + 1);
        const UINTN needed = info_record_size(name);
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (buffer == nullptr)
            return EFI_INVALID_PARAMETER;
        write_info(buffer, name, at->file, *at->volume);
        *size = needed;
        return EFI_SUCCESS;
    }

    static EFI_DEVICE_PATH_PROTOCOL *convert(const CHAR16 *text)
    {
        FakeFirmware &f = fw();
        if (text == nullptr)
            return nullptr;
        FakeDevicePathFromText &t = *f.text_;
        const std::u16string s(text);
        t.texts_.push_back(s);
        if (t.refused_.count(s) != 0)
            return nullptr;
        DevicePath path;
        if (auto it = t.table_.find(s); it != t.table_.end())
            path = it->second;
        for (auto &v : f.volumes_) {
            const std::u16string prefix = v->label + u":";
            if (!path.empty() || v->label.empty() || s.compare(0, prefix.size(), prefix) != 0)
                continue;
            path.assign(v->path_.begin(), v->path_.end() - 4);
            const std::u16string rest = s.substr(prefix.size());
            if (!rest.empty()) {
                const DevicePath node = dp_file(rest);
                path.insert(path.end(), node.begin(), node.end());
            }
            const DevicePath end = dp_end();
            path.insert(path.end(), end.begin(), end.end());
        }
        if (path.empty())
            path = device_path({dp_file(s)});
        void *p = f.pool_alloc(path.size(), EfiBootServicesData);
        std::memcpy(p, path.data(), path.size());
        f.converted_paths_.insert(p);
        t.converted_++;
        return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p);
    }
};

EFI_FILE_PROTOCOL *FilesImpl::new_open(FakeFirmware &f, FakeVolume *v, FakeFile *file, std::u16string path)
{
    auto rec = std::make_unique<FakeFirmware::OpenFile>();
    rec->volume = v;
    rec->file = file;
    rec->path = std::move(path);
    EFI_FILE_PROTOCOL &p = rec->protocol;
    p.Revision = 0x00010000;
    p.Open = served<Service::FileOpen, &FilesImpl::open>::call;
    p.Close = served<Service::FileClose, &FilesImpl::close>::call;
    p.Read = served<Service::FileRead, &FilesImpl::read>::call;
    p.GetInfo = served<Service::FileGetInfo, &FilesImpl::get_info>::call;
    VX_FILL(p, "File->", Delete);
    VX_FILL(p, "File->", Write);
    VX_FILL(p, "File->", GetPosition);
    VX_FILL(p, "File->", SetPosition);
    VX_FILL(p, "File->", SetInfo);
    VX_FILL(p, "File->", Flush);
    VX_FILL(p, "File->", OpenEx);
    VX_FILL(p, "File->", ReadEx);
    VX_FILL(p, "File->", WriteEx);
    VX_FILL(p, "File->", FlushEx);
    EFI_FILE_PROTOCOL *out = &rec->protocol;
    f.open_files_[out] = std::move(rec);
    return out;
}

void Files::init_volume(FakeVolume &v)
{
    v.protocol.Revision = 0x00010000;
    v.protocol.OpenVolume = served<Service::OpenVolume, &FilesImpl::open_volume>::call;
}

void Files::init_text(FakeDevicePathFromText &t)
{
    t.protocol.ConvertTextToDevicePath = served<Service::ConvertTextToDevicePath, &FilesImpl::convert>::call;
    VX_FILL(t.protocol, "DevicePathFromText->", ConvertTextToDeviceNode);
}

void Files::on_pool_free(FakeFirmware &f, void *p)
{
    if (f.converted_paths_.erase(p) != 0 && f.text_ != nullptr)
        f.text_->freed_++;
}

FakeVolume &FakeFirmware::add_volume(DevicePath path)
{
    auto v = std::make_unique<FakeVolume>();
    if (path.empty()) {
        // A vendor hardware node with a GUID of the volume's own.
        const EFI_GUID guid = {0x7a3c0000u + static_cast<UINT32>(volumes_.size()), 0x5f1e, 0x4c2d,
                               {0x9b, 0x61, 0x0e, 0x8f, 0x2a, 0x44, 0x13, 0x70}};
        path = device_path({dp_vendor(1, 4, guid)});
    }
    v->path_ = std::move(path);
    Files::init_volume(*v);
    v->handle_ = new_handle();
    add_protocol(v->handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->protocol);
    add_protocol(v->handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, v->path_.data());
    volumes_.push_back(std::move(v));
    return *volumes_.back();
}

FakeDevicePathFromText &FakeFirmware::add_device_path_from_text()
{
    if (text_ == nullptr) {
        text_ = std::make_unique<FakeDevicePathFromText>();
        Files::init_text(*text_);
        add_handle_with(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &text_->protocol);
    }
    return *text_;
}

} // namespace fake
