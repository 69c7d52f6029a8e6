#pragma once
// Records of the workload service's REST API and their JSON form.
//
// Writing: members in field order; "if set" members (noted below) only when the field is
// not empty; an embedded optional record contributes its members at the top level of the
// enclosing object, or nothing when absent; maps with sorted keys.
// Reading: names match exactly first, then ignoring ASCII case; unknown members are
// ignored; null leaves a field empty; integers must be integral and fit their field; one
// violation fails the whole decode. An embedded record is created as soon as one of its
// members is present.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kav::workloadapi {

using Phase = std::string;

/// Identity of a container or job (embedded). Every member is written if set.
struct Metadata {
  std::string ID;            // "id": the object's name
  std::string UserID;        // "userID"
  std::string ParentID;      // "parentID"
  std::string ClusterID;     // "clusterID"
  std::string AccountID;     // "accountID"
  std::string InstanceType;  // "instanceType" (not used for jobs, which have their own)
};

/// Run state of a container or job (embedded). Every member is written if set.
struct Status {
  workloadapi::Phase Phase;  // "phase"
  std::string State;         // "state"
  std::string RunID;         // "runID"
  std::string NodeID;        // "nodeID"
};

struct ContainerHTTPS {
  std::string Host;  // "host", always written
};

struct ContainerPort {
  std::uint16_t Port = 0;               // "port", if set
  std::optional<ContainerHTTPS> HTTPS;  // "https", if set
};

struct ContainerImageSecret {
  std::string Username;  // "username"
  std::string Password;  // "password"
};

struct Container {
  std::optional<workloadapi::Metadata> Metadata;     // embedded
  std::string Image;                                 // "image", always
  std::optional<ContainerImageSecret> ImageSecret;   // "imageSecret", if set
  std::vector<std::string> Command;                  // "command", if set
  std::vector<std::string> Args;                     // "args", if set
  std::map<std::string, ContainerPort> Ports;        // "ports", if set
  std::map<std::string, std::string> Envs;           // "envs", if set
  std::map<std::string, std::string> VolumeMounts;   // "volumeMounts", if set: volume -> mount point
  std::map<std::string, std::string> Labels;         // "labels", if set
  std::optional<workloadapi::Status> Status;         // embedded
};

struct Job {
  std::optional<workloadapi::Metadata> Metadata;  // embedded, without "instanceType"
  std::string Type;                               // "type", if set
  std::map<std::string, std::string> Labels;      // "labels", if set
  std::int64_t Count = 0;                         // "count", always
  std::int64_t Available = 0;                     // "available", always
  std::string PartitionID;                        // "partitionID", if set
  std::string InstanceType;                       // "instanceType", if set
  std::optional<workloadapi::Container> Container;                               // "container", if set
  std::map<std::string, std::optional<workloadapi::Container>> Containers;       // "containers", if set
  std::optional<workloadapi::Status> Status;      // embedded
};

/// Embedded in Volume; both members written if set.
struct VolumeStatus {
  workloadapi::Phase Phase;  // "phase"
  std::string State;         // "state"
};

struct VolumeServiceAddress {
  std::string WebDAV;  // "webdav", always
  std::string SFTP;    // "sftp", always
};

/// The file-access service of a volume.
struct VolumeService {
  std::string Username;          // "username", always
  std::string Password;          // "password", always
  VolumeServiceAddress Address;  // "Address", always
};

struct Volume {
  std::string ID;                                     // "id", always
  std::string AccountID;                              // "accountID", always
  std::string ClusterID;                              // "clusterID", always
  std::optional<VolumeService> Service;               // "service", if set
  std::optional<workloadapi::VolumeStatus> VolumeStatus;  // embedded
};

struct InstanceTypeCPU {
  std::uint64_t Cores = 0;  // "cores"
  std::string Model;        // "model"
};
struct InstanceTypeMemory {
  std::uint64_t SizeGB = 0;  // "sizeGB"
};
struct InstanceTypeGPU {
  std::uint64_t Count = 0;  // "count"
  std::string Model;        // "model"
};

/// One resource (instance type) of a cluster. Every member is always written.
struct InstanceType {
  std::string ID;             // "id"
  std::string ClusterID;      // "clusterID"
  InstanceTypeCPU CPU;        // "CPU"
  InstanceTypeMemory Memory;  // "Memory"
  InstanceTypeGPU GPU;        // "GPU"
};

/// The body of an error response.
struct ServiceError {
  std::int64_t Code = 0;  // "code"
  std::string Message;    // "Message"
};

struct ListContainersResponse {
  std::vector<std::optional<Container>> Containers;  // "containers"
};
struct ListJobsResponse {
  std::vector<std::optional<Job>> Jobs;  // "jobs"
};
struct ListVolumesResponse {
  std::vector<std::optional<Volume>> Volumes;  // "volumes"
};
struct ListInstanceTypesResponse {
  std::vector<std::optional<InstanceType>> InstanceTypes;  // "instanceTypes"
};

json::Value Encode(const Container& c);
json::Value Encode(const Job& j);
json::Value Encode(const Volume& v);
json::Value Encode(const InstanceType& t);
json::Value Encode(const ServiceError& e);
json::Value Encode(const ListContainersResponse& r);
json::Value Encode(const ListJobsResponse& r);
json::Value Encode(const ListVolumesResponse& r);
json::Value Encode(const ListInstanceTypesResponse& r);

/// Each Decode fills a record that starts empty.
Result<void> Decode(const json::Value& v, Container& out);
Result<void> Decode(const json::Value& v, Job& out);
Result<void> Decode(const json::Value& v, Volume& out);
Result<void> Decode(const json::Value& v, InstanceType& out);
Result<void> Decode(const json::Value& v, ServiceError& out);
Result<void> Decode(const json::Value& v, ListContainersResponse& out);
Result<void> Decode(const json::Value& v, ListJobsResponse& out);
Result<void> Decode(const json::Value& v, ListVolumesResponse& out);
Result<void> Decode(const json::Value& v, ListInstanceTypesResponse& out);

}  // namespace kav::workloadapi
