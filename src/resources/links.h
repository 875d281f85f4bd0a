// Addresses of dashboard pages. Parts are inserted exactly as held: nothing
// is escaped and no "/" is added or trimmed. An organization without a slug
// (the personal account) uses the segment "personal".
#pragma once

#include <optional>
#include <string>

namespace tarn::links {

// Selects the path suffix appended by OrganizationLink::to_string; Home appends nothing.
enum class OrganizationLinkKind { Home, Spaces, Deployments, Packages };

struct OrganizationLink {
  std::string base_url;
  std::string organization_slug;
  // Read only by OrganizationLink::to_string; the space, deployment and job links built on top of
  // this organization ignore it.
  OrganizationLinkKind kind = OrganizationLinkKind::Home;
  std::string to_string() const;
};

struct SpaceLink {
  OrganizationLink organization;
  std::string space_id;
  bool jobs = false;
  std::string to_string() const;  // ends in "/" (then "jobs" when set)
};

struct DeploymentLink {
  OrganizationLink organization;
  std::string deployment_id;
  bool jobs = false;
  std::string to_string() const;
};

struct JobLink {
  SpaceLink space;
  std::string job_id;
  std::string to_string() const;
};

// Every setter and build is &&-qualified, so chains work on temporaries, while a named builder
// must be passed through std::move and is moved-from afterwards.
class JobLinkBuilder {
 public:
  explicit JobLinkBuilder(SpaceLink space) : space_(std::move(space)) {}
  JobLinkBuilder job_id(std::string id) && {
    job_id_ = std::move(id);
    return std::move(*this);
  }
  // The job identifier must have been set.
  JobLink build() && { return {std::move(space_), job_id_.value_or("")}; }

 private:
  SpaceLink space_;
  // Stays unset until job_id() is called; build() then falls back to an empty id, giving an
  // address that ends in "/jobs/".
  std::optional<std::string> job_id_;
};

class SpaceLinkBuilder {
 public:
  // Starts with jobs off, so the address ends in the space id followed by "/".
  SpaceLinkBuilder(OrganizationLink org, std::string space_id)
      : link_{std::move(org), std::move(space_id), false} {}
  SpaceLinkBuilder jobs(bool jobs) && {
    link_.jobs = jobs;
    return std::move(*this);
  }
  SpaceLink build() && { return std::move(link_); }
  // Hands the whole space link, jobs flag included, to the job builder; JobLink::to_string ignores
  // that flag.
  JobLinkBuilder job_link_builder() && { return JobLinkBuilder(std::move(link_)); }

 private:
  SpaceLink link_;
};

class DeploymentLinkBuilder {
 public:
  DeploymentLinkBuilder(OrganizationLink org, std::string deployment_id)
      : link_{std::move(org), std::move(deployment_id), false} {}
  DeploymentLinkBuilder jobs(bool jobs) && {
    link_.jobs = jobs;
    return std::move(*this);
  }
  DeploymentLink build() && { return std::move(link_); }

 private:
  DeploymentLink link_;
};

class OrganizationLinkBuilder {
 public:
  OrganizationLinkBuilder(std::string base_url, std::string slug)
      : link_{std::move(base_url), std::move(slug), OrganizationLinkKind::Home} {}
  OrganizationLinkBuilder kind(OrganizationLinkKind kind) && {
    link_.kind = kind;
    return std::move(*this);
  }
  OrganizationLink build() && { return std::move(link_); }
  // Copies the space id into the new builder, while the organization link, kind included, is moved
  // in.
  SpaceLinkBuilder space_link_builder(const std::string& space_id) && {
    return SpaceLinkBuilder(std::move(link_), space_id);
  }
  DeploymentLinkBuilder deployment_link_builder(const std::string& deployment_id) && {
    return DeploymentLinkBuilder(std::move(link_), deployment_id);
  }

 private:
  OrganizationLink link_;
};

class DashboardLinkBuilder {
 public:
  explicit DashboardLinkBuilder(std::string base_url) : base_url_(std::move(base_url)) {}
  // Const and copying base_url_, so one dashboard builder can start any number of chains. Only an
  // absent slug becomes "personal"; a present but empty slug yields an empty segment.
  OrganizationLinkBuilder organization_link_builder(const std::optional<std::string>& slug) const {
    return OrganizationLinkBuilder(base_url_, slug.value_or("personal"));
  }

 private:
  std::string base_url_;
};

}  // namespace tarn::links
