// The named wrappers and lists: each derives from one wrapper instantiation and adds
// nothing. ProfileArray and StringsArray are declared with the records that hold them.
#pragma once

#include <string>

#include "model/base_wrappers.h"
#include "model/records.h"

namespace vlm {

// Gives every record type used here a class name of its own over the two templates of
// model/base_wrappers.h, one for a single record and one for a list. The function modules move
// data through them: FromJSON<IPAddressStruct> turns a parameter into a wrapper whose Item is then
// read, and a ConfigStruct has its Item filled before ToJSON writes it. Because they are separate
// classes and not aliases, two names never stand for the same type in overloads or template
// arguments.
class HistoryStruct : public TBaseClassRecord<HistoryStructRecord> {};
class UserStruct : public TBaseClassRecord<UserStructRecord> {};
class ConfigStruct : public TBaseClassRecord<ConfigStructRecord> {};
class SecurityStruct : public TBaseClassRecord<SecurityStructRecord> {};
class ProfileStruct : public TBaseClassRecord<ProfileStructRecord> {};
class GroupStruct : public TBaseClassRecord<GroupStructRecord> {};
class HostnameStruct : public TBaseClassRecord<HostnameStructRecord> {};
class IPAddressStruct : public TBaseClassRecord<IPAddressStructRecord> {};
class LoginResult : public TBaseClassRecord<LoginResultRecord> {};
class LoginExResult : public TBaseClassRecord<LoginExResultRecord> {};
class UploadProfileResult : public TBaseClassRecord<UploadProfileResultRecord> {};
class VersionResult : public TBaseClassRecord<VersionRecord> {};
class NewLYNXVersionResult : public TBaseClassRecord<NewLYNXVersionRecord> {};

// A list is built on the element's record, not on its single wrapper: HistoryArray and
// HistoryStruct both take HistoryStructRecord. Changing that record therefore changes both.
class HistoryArray : public TBaseClassObject<HistoryStructRecord> {};
class UserArray : public TBaseClassObject<UserStructRecord> {};
// The status, unique LYNX, session, audit and fleet health records have a list here but no single
// wrapper.
class StatusArray : public TBaseClassObject<StatusStructRecord> {};
class SecurityArray : public TBaseClassObject<SecurityStructRecord> {};
// ProfileArray: model/records.h
class GroupArray : public TBaseClassObject<GroupStructRecord> {};
class HostnameArray : public TBaseClassObject<HostnameStructRecord> {};
class IPAddressArray : public TBaseClassObject<IPAddressStructRecord> {};
class UniqueLYNXArray : public TBaseClassObject<UniqueLYNXStructRecord> {};
class SessionArray : public TBaseClassObject<SessionStructRecord> {};
class AuditArray : public TBaseClassObject<AuditStructRecord> {};
class FleetHealthArray : public TBaseClassObject<FleetHealthStructRecord> {};
// StringsArray: model/records.h

}  // namespace vlm
