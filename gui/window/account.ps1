# ---------------------------------------------------------------------------------------------
# The account: sign-in, the saved sign-in, sign-out and the dashboard worker, whose lines bring
# the account's usage and the exit list

# Why the login button must not start a sign-in: the catalogue key of the message, or empty.
function Test-T31SignInInput {
    param([string]$User, [string]$Password)
    if ([string]::IsNullOrWhiteSpace($User) -or [string]::IsNullOrEmpty($Password)) { return '请输入账号和密码。' }
    # Case-sensitive and anchored at the very end: no other letters (the Kelvin sign is one under
    # case-insensitive matching) and no trailing line feed.
    if ($User -cnotmatch '^[a-zA-Z0-9_.-]{3,48}\z') { return '账号格式无效。' }
    return ''
}

function Format-T31Gigabytes {
    param($Bytes, [System.Globalization.CultureInfo]$Culture)
    return ([decimal]$Bytes / 1000000000).ToString('F3', $Culture)
}

# The five lines of the usage label for an account status. A label breaks lines at a line feed
# alone (Wine draws the carriage return of CR LF as a box).
function Format-T31Usage {
    param($Account, [System.Globalization.CultureInfo]$Culture, [datetime]$Now)
    $used = [decimal][long]$Account.traffic_used_bytes
    $limit = [decimal][long]$Account.traffic_limit_bytes
    $left = $limit - $used
    if ($left -lt 0) { $left = [decimal]0 }
    $active = '--'
    if ($null -ne $Account.concurrency_active) { $active = [string]$Account.concurrency_active }
    $lines = @(
        (T '当前使用量') + ': ' + (Format-T31Gigabytes $used $Culture) + ' GB'
        (T '总流量额度') + ': ' + (Format-T31Gigabytes $limit $Culture) + ' GB'
        (T '剩余使用量') + ': ' + (Format-T31Gigabytes $left $Culture) + ' GB'
        (T '当前并发') + ': ' + $active + ' / ' + (T '并发上限') + ': ' + [string]$Account.concurrency_limit
        'VIP' + [string]$Account.vip_level + ' · ' + (T '服务端统计') + ' · ' + $Now.ToString('T', $Culture)
    )
    return ($lines -join "`n")
}

# An item of the exit list.
function Format-T31ExitItem {
    param($Proxy)
    return ('{0} · {1} ms' -f [string]$Proxy.ip, [string]$Proxy.latency_ms)
}

# The position to select in a new exit list: the exit with the remembered id, else the first.
function Get-T31ExitIndex {
    param([object[]]$Proxies, $RememberedId)
    for ($i = 0; $i -lt $Proxies.Count; $i++) {
        if ([string]$Proxies[$i].id -ceq [string]$RememberedId) { return $i }
    }
    if ($Proxies.Count -gt 0) { return 0 }
    return -1
}

# The reason in a worker's standard error: its last line that is not empty, without the password
# prompt and the "T31:" in front of the error.
function Get-T31WorkerReason {
    param([string]$ErrorText)
    $reason = ''
    foreach ($line in ($ErrorText -split "`r?`n")) {
        if ($line.Trim() -ne '') { $reason = $line.Trim() }
    }
    $reason = $reason -replace '^密码:\s*', ''
    $reason = $reason -replace '^T31:\s*', ''
    return $reason
}

# The status once the dashboard worker has ended. On the VPN page the worker is started again 30
# seconds later, and the status says so; from the login page nothing is retried: the sign-in
# failed, for the reason the worker gave.
function Get-T31DashboardEndStatus {
    param([bool]$SignedInPage, [string]$ErrorText)
    if ($SignedInPage) { return '用量更新失败，正在等待重试' }
    $reason = Get-T31WorkerReason $ErrorText
    if ($reason -eq '') { return '登录状态更新失败' }
    return '登录失败：' + $reason
}

function Render-Account {
    param($Account)
    $script:account = $Account
    $script:usageLabel.Text = Format-T31Usage $Account (Get-T31Culture) (Get-Date)
    if (-not [string]::IsNullOrEmpty([string]$Account.service_error)) { $script:statusSource = [string]$Account.service_error }
    Update-Controls
}

function Save-Login {
    Write-T31SavedLogin -Path $script:loginPath -Server $script:serverBox.Text.Trim() -User $script:userBox.Text.Trim() -Password $script:passwordText
}

# The saved sign-in at start: fills the boxes, keeps the password and signs in on the VPN page. A
# file that cannot be read, unprotected or parsed stays where it is; the login page asks again.
# A restored sign-in is not saved again.
function Restore-T31SignIn {
    if (-not [System.IO.File]::Exists($script:loginPath)) { return }
    try {
        $saved = Read-T31SavedLogin $script:loginPath
    } catch {
        $script:statusSource = '保存的登录信息已失效，请重新登录'
        $script:passwordText = ''
        Show-Page $false
        return
    }
    $script:serverBox.Text = $saved.Server
    $script:userBox.Text = $saved.User
    $script:passwordText = $saved.Password
    Show-Page $true
    Start-Dashboard
}

function Stop-Dashboard {
    if ($null -ne $script:dashboardProc) {
        Close-T31WorkerInput $script:dashboardInput
        [void]$script:retired.Add($script:dashboardProc)
    }
    $script:dashboardProc = $null
    $script:dashboardInput = $null
    $script:dashboardLine = $null
    $script:dashboardErr = $null
}

function Start-Dashboard {
    if ([string]::IsNullOrEmpty($script:passwordText)) { return }
    Stop-Dashboard
    $script:authenticated = $false
    $script:nextRetry = $script:T31Never
    $script:statusSource = '正在验证登录状态…'
    try {
        $script:workerConfig = Write-T31ClientConfig -Path $script:clientConfigPath -Server $script:serverBox.Text -KeySource $script:exeKeySource
        $worker = New-ClientProcess (Get-T31WorkerArguments -User $script:userBox.Text -Mode @('-dashboard-json'))
        $script:dashboardProc = $worker.Process
        $script:dashboardInput = $worker.Input
        $script:dashboardLine = $worker.Process.StandardOutput.ReadLineAsync()
        $script:dashboardErr = $worker.Process.StandardError.ReadToEndAsync()
        Write-T31WorkerStart $worker.Input $script:workerConfig $script:passwordText
        $worker.Input.Flush()
    } catch {
        $script:statusSource = '登录状态更新失败'
        $script:logBox.Text = Translate-Message (Get-T31ErrorText $_)
        Stop-Dashboard
        $script:nextRetry = (Get-Date) + $script:T31RetryDelay
    }
    Update-Controls
}

# One line of the dashboard worker.
function Invoke-T31DashboardLine {
    param([string]$Line)
    try {
        $data = ConvertFrom-T31JsonLine $Line
        $account = $null
        if ((Test-T31Member $data 'account') -and $null -ne $data.account) {
            $account = $data.account
            Render-Account $account
        }
        if (Test-T31Member $data 'proxies') {
            $remembered = 0
            $index = $script:exitList.SelectedIndex
            if ($index -ge 0 -and $index -lt @($script:proxyItems).Count) { $remembered = $script:proxyItems[$index].id }
            $script:proxyItems = @($data.proxies | Where-Object { $null -ne $_ })
            $script:exitList.Items.Clear()
            foreach ($proxy in $script:proxyItems) { [void]$script:exitList.Items.Add((Format-T31ExitItem $proxy)) }
            $script:exitList.SelectedIndex = Get-T31ExitIndex $script:proxyItems $remembered
            $script:authenticated = $true
            Show-Page $true
            $serviceError = ''
            if ($null -ne $account) { $serviceError = [string]$account.service_error }
            if ([string]::IsNullOrEmpty($serviceError) -and $null -eq $script:proc) {
                if ($script:proxyItems.Count -gt 0) { $script:statusSource = '请选择出口 IP，然后点击连接' } else { $script:statusSource = '暂无可用出口' }
            }
            if ($script:saveLogin) {
                try {
                    Save-Login
                } catch {
                    $script:logBox.Text = (T '无法保存登录信息，下次打开需重新登录：') + (Translate-Message (Get-T31ErrorText $_))
                }
                $script:saveLogin = $false
            }
            Update-Controls
        }
    } catch {
        $script:logBox.Text = (T '读取用量失败：') + (Translate-Message (Get-T31ErrorText $_))
    }
}

# Timer step for the dashboard worker: at most 10 lines, then its end once everything is read.
function Receive-T31DashboardOutput {
    param([datetime]$Now)
    $taken = 0
    while ($null -ne $script:dashboardLine -and $taken -lt 10 -and $script:dashboardLine.IsCompleted) {
        $line = Get-T31TaskLine $script:dashboardLine
        if ($null -eq $line) { $script:dashboardLine = $null; break }
        $taken++
        Invoke-T31DashboardLine $line
        $script:dashboardLine = $script:dashboardProc.StandardOutput.ReadLineAsync()
    }
    if ($null -eq $script:dashboardLine -and $null -ne $script:dashboardErr -and $script:dashboardErr.IsCompleted -and
        (Test-T31Exited $script:dashboardProc)) {
        $errorText = Get-T31TaskText $script:dashboardErr
        if ($null -ne $script:account) {
            $script:account.concurrency_active = $null
            Render-Account $script:account
        }
        $script:logBox.Text = Translate-Message $errorText
        $script:statusSource = Get-T31DashboardEndStatus $script:signedInPage $errorText
        $script:authenticated = $false
        Remove-T31Worker $script:dashboardProc $script:dashboardInput
        $script:dashboardProc = $null
        $script:dashboardInput = $null
        $script:dashboardErr = $null
        $script:nextRetry = $Now + $script:T31RetryDelay
        Update-Controls
        # A failed sign-in: the user types again where the login page asks.
        if (-not $script:signedInPage) { Set-T31LoginFocus }
    }
}

function Invoke-T31Login {
    $problem = Test-T31SignInInput $script:userBox.Text $script:passwordBox.Text
    if ($problem -ne '') {
        Show-T31Message (T $problem)
        return
    }
    $script:passwordText = $script:passwordBox.Text
    $script:passwordBox.Text = ''
    $script:saveLogin = $true
    # Each sign-in starts with a clean log: an earlier attempt's error is no longer true.
    $script:logBox.Text = ''
    Start-Dashboard
}

function Invoke-T31Logout {
    Stop-Dashboard
    $script:passwordText = ''
    $script:account = $null
    $script:authenticated = $false
    $script:saveLogin = $false
    $script:nextRetry = $script:T31Never
    try { if ([System.IO.File]::Exists($script:loginPath)) { [System.IO.File]::Delete($script:loginPath) } } catch { }
    $script:proxyItems = @()
    $script:exitList.Items.Clear()
    $script:usageLabel.Text = T '正在读取服务端用量…'
    $script:statusSource = '已退出登录'
    Show-Page $false
    Update-Controls
    Set-T31LoginFocus
}
